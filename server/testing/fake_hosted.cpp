/*
 * Runs a fake sign-in and model-proxy service on a local HttpServer, whose handlers are all
 * registered in the constructor and share token maps and settings under mu_. SMS verify and
 * refresh mint numbered tokens through tokens(), which records each access token, and optionally a
 * refresh token, against the phone. /v1/me and the /v1/llm/ catch-all accept a request only when
 * its bearer token is a key of access_. Setters change later answers, and counters and lists
 * record what the handlers saw so tests can read them back.
 */
#include "testing/fake_hosted.h"

#include "base/text.h"

namespace pelmora::testing {

using base::Json;

namespace {

// Parses the body again on each call; an unparseable body or a missing or non-string member yields
// "", which callers treat as absent input.
std::string field(const ServerRequest& r, const char* key) {
  auto parsed = base::Parse(r.body);
  if (!parsed.ok()) return "";
  const Json* v = base::Member(parsed.value, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

Json errorBody(const std::string& code) { return Json{{"error", Json{{"code", code}}}}; }

// Returns the text after "Bearer " (7 characters); any other Authorization form gives "", which
// never matches a minted token because all of them start with "at-".
std::string bearer(const ServerRequest& r) {
  std::string h = r.Header("Authorization");
  return h.starts_with("Bearer ") ? h.substr(7) : "";
}

}  // namespace

FakeHosted::FakeHosted() {
  server_.Handle("POST", "/v1/auth/sms/send", [this](const ServerRequest& r, ResponseWriter& w) {
    std::string phone = field(r, "phone");
    // An empty or missing phone is refused before recording, so sent_ holds only non-empty phones.
    if (phone.empty()) return reply(w, 400, errorBody("invalid_phone"));
    {
      std::lock_guard g(mu_);
      sent_.push_back(phone);
    }
    reply(w, 200, Json::object());
  });
  server_.Handle("POST", "/v1/auth/sms/verify", [this](const ServerRequest& r, ResponseWriter& w) {
    std::string phone = field(r, "phone");
    std::string code = field(r, "code");
    bool ok;
    {
      std::lock_guard g(mu_);
      // Any non-empty phone passes with the current code. tokens() is called outside this block
      // because it takes mu_ itself, and std::mutex is not recursive.
      ok = !phone.empty() && code == code_;
    }
    if (!ok) return reply(w, 400, errorBody("invalid_code"));
    w.Send(200, tokens(phone, true));
  });
  server_.Handle("POST", "/v1/auth/refresh", [this](const ServerRequest& r, ResponseWriter& w) {
    // The gate is copied under the lock and waited on outside it, so other endpoints and setters
    // keep working while a renewal is held; after 60 seconds the renewal goes on anyway.
    base::SignalPtr hold;
    {
      std::lock_guard g(mu_);
      hold = hold_;
    }
    if (hold) hold->WaitFor(std::chrono::seconds(60));
    std::string rt = field(r, "refresh_token");
    std::string phone;
    int failStatus;
    std::string failBody;
    bool known, rotate;
    {
      std::lock_guard g(mu_);
      // Counts every renewal that got past the hold, including refused and failing ones.
      ++refreshes_;
      failStatus = fail_status_;
      failBody = fail_body_;
      auto it = refresh_.find(rt);
      known = it != refresh_.end();
      if (known) phone = it->second;
      rotate = rotate_;
    }
    // A configured failure wins over the token check, so even a valid refresh token gets
    // fail_status_ and fail_body_.
    if (failStatus) return w.Send(failStatus, failBody);
    if (!known) return reply(w, 401, errorBody("invalid_refresh_token"));
    // Without rotation only a new access token is returned; the old refresh token stays in
    // refresh_ and keeps working.
    w.Send(200, tokens(phone, rotate));
  });
  server_.Handle("POST", "/v1/auth/logout", [this](const ServerRequest& r, ResponseWriter& w) {
    std::string rt = field(r, "refresh_token");
    {
      std::lock_guard g(mu_);
      logged_out_.push_back(rt);
      // The token is recorded in logged_out_ whether or not it was known.
      refresh_.erase(rt);
    }
    reply(w, 200, Json::object());
  });
  server_.Handle("GET", "/v1/me", [this](const ServerRequest& r, ResponseWriter& w) {
    std::string phone;
    std::optional<Json> record;
    int status;
    {
      std::lock_guard g(mu_);
      auto it = access_.find(bearer(r));
      // Returning inside the block releases the guard before reply runs.
      if (it == access_.end()) return reply(w, 401, errorBody("unauthorized"));
      phone = it->second;
      record = me_;
      status = me_status_;
    }
    // An error status answers "{}" whatever record is set.
    if (status >= 300) return w.Send(status, "{}");
    // Example: phone "5550" with no record set answers {"id":"user-1","phone":"5550"}.
    reply(w, 200, record ? *record : Json{{"id", "user-1"}, {"phone", phone}});
  });
  // Catches every route not registered above; only paths under /v1/llm/ go further.
  server_.HandleAll([this](const ServerRequest& r, ResponseWriter& w) {
    if (!r.path.starts_with("/v1/llm/")) return w.Send(404, "not found", "text/plain");
    Handler chat;
    {
      std::lock_guard g(mu_);
      if (!access_.count(bearer(r))) return reply(w, 401, errorBody("unauthorized"));
      // The handler is copied under the lock and called outside it, so a long streamed answer does
      // not block the other endpoints or SetChat.
      chat = chat_;
    }
    if (!chat) return w.Send(404, "not found", "text/plain");
    chat(r, w);
  });
}

FakeHosted::~FakeHosted() { Close(); }

void FakeHosted::RevokeAccess() {
  std::lock_guard g(mu_);
  access_.clear();
}

void FakeHosted::RevokeRefresh() {
  std::lock_guard g(mu_);
  refresh_.clear();
}

void FakeHosted::reply(ResponseWriter& w, int status, const Json& body) { w.Send(status, base::Encode(body)); }

// One counter numbers both kinds: the first sign-in yields "at-1" and "rt-1", a non-rotating
// renewal after it "at-2" with no refresh token. Access tokens are never removed here, so older
// ones stay valid until RevokeAccess.
std::string FakeHosted::tokens(const std::string& phone, bool withRefresh) {
  std::lock_guard g(mu_);
  int n = ++counter_;
  std::string at = "at-" + std::to_string(n);
  access_[at] = phone;
  Json j = Json::object();
  j["access_token"] = at;
  j["expires_in"] = expires_in_;
  if (withRefresh) {
    std::string rt = "rt-" + std::to_string(n);
    refresh_[rt] = phone;
    j["refresh_token"] = rt;
  }
  return base::Encode(j);
}

// Compares the path only, so the query string and method do not matter.
std::vector<ServerRequest> FakeHosted::RequestsTo(const std::string& path) const {
  std::vector<ServerRequest> out;
  for (auto& r : server_.Requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeHosted::SetCode(std::string code) {
  std::lock_guard g(mu_);
  code_ = std::move(code);
}
void FakeHosted::SetExpiresIn(int64_t seconds) {
  std::lock_guard g(mu_);
  expires_in_ = seconds;
}
void FakeHosted::SetRotateRefresh(bool rotate) {
  std::lock_guard g(mu_);
  rotate_ = rotate;
}
void FakeHosted::SetMe(std::optional<Json> record, int status) {
  std::lock_guard g(mu_);
  me_ = std::move(record);
  me_status_ = status;
}
void FakeHosted::FailRefresh(int status, std::string body) {
  std::lock_guard g(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}
void FakeHosted::HoldRefresh(base::SignalPtr gate) {
  std::lock_guard g(mu_);
  hold_ = std::move(gate);
}
void FakeHosted::SetChat(Handler h) {
  std::lock_guard g(mu_);
  chat_ = std::move(h);
}
void FakeHosted::ProxyChat(const std::string& base) {
  SetChat([this, base](const ServerRequest& r, ResponseWriter& w) {
    base::HttpRequest req;
    req.method = r.method;
    req.url = base + r.target.substr(std::string("/v1/llm").size());
    // Only these two headers are copied, so the caller's Authorization never goes upstream.
    for (const char* h : {"Content-Type", "Accept"})
      if (!r.Header(h).empty()) req.headers.Add(h, r.Header(h));
    req.body = r.body;
    // Runs under life_.first so Close cancels it; the head callback relays status and
    // Content-Type, and each body piece is written on as it arrives, aborting the transfer once
    // the client is gone.
    auto res = upstream_.Do(
        life_.first, req,
        [&](const base::HttpResponse& head) -> base::Error {
          HeaderList out;
          if (head.headers.Has("Content-Type")) out.emplace_back("Content-Type", head.headers.Get("Content-Type"));
          w.WriteHead(head.status, out);
          return nullptr;
        },
        [&](std::string_view piece) -> base::Error {
          return w.Write(piece) ? nullptr : base::NewError("client gone");
        });
    // The 502 is sent only if no head went out yet; after that a failure just ends the body.
    if (!res.ok() && !w.HeadWritten()) w.Send(502, base::Encode(errorBody("upstream_unavailable")));
  });
}

std::vector<std::string> FakeHosted::SentCodes() const {
  std::lock_guard g(mu_);
  return sent_;
}
int FakeHosted::Refreshes() const {
  std::lock_guard g(mu_);
  return refreshes_;
}
std::vector<std::string> FakeHosted::LoggedOut() const {
  std::lock_guard g(mu_);
  return logged_out_;
}
bool FakeHosted::ValidAccess(const std::string& token) const {
  std::lock_guard g(mu_);
  return access_.count(token) > 0;
}

}  // namespace pelmora::testing
