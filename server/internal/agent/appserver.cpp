#include "agent/appserver.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/store.h"
#include "base/log.h"
#include "base/text.h"

namespace pelmora::agent {

using base::JsonReader;

AppServer::Writer FdWriter(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // write failures are ignored
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
}

AppServer::AppServer(std::shared_ptr<Agent> agent, Writer out) : agent_(std::move(agent)), out_(std::move(out)) {}

AppServer::~AppServer() { Close(); }

std::string AppServer::errorCode(const Error& err) {
  std::string code = base::CodeOf(err);
  if (!code.empty()) return code;
  if (base::Is(err, ErrNotFound) || base::Is(err, ErrMemoryDisabled)) return "not_found";
  if (base::Is(err, ErrThreadBusy)) return "thread_busy";
  if (base::Is(err, ErrInvalidRequest)) return "invalid_request";
  return "internal";
}

void AppServer::write(const Json& value) { writeLine(base::Encode(value)); }

void AppServer::writeLine(std::string line) {
  line.push_back('\n');
  std::lock_guard g(mu_);
  out_(line);
}

void AppServer::writeError(const std::string& rawID, const std::string& code) {
  writeLine("{\"error\":" + base::Encode(Json{{"code", code}}) + ",\"id\":" + rawID + "}");
}

Error AppServer::Serve(const Ctx& ctx, int fd) {
  std::string buf;
  buf.reserve(65536);
  std::string chunk(65536, '\0');
  bool discarding = false;  // inside an over-long line, up to its line feed
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewError(std::string("read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (chunk[i] != '\n') continue;
      if (discarding) {
        discarding = false;
      } else {
        buf.append(chunk, start, i - start);
        if (buf.size() + 1 > maxLine) {
          writeError("null", "invalid_request");
        } else {
          HandleLine(ctx, buf);
        }
      }
      buf.clear();
      start = i + 1;
    }
    if (!discarding) {
      buf.append(chunk, start, static_cast<size_t>(n) - start);
      if (buf.size() + 1 > maxLine) {
        // Too long even before its line feed: answer now, skip the rest of it.
        writeError("null", "invalid_request");
        buf.clear();
        discarding = true;
      }
    }
  }
  if (!discarding && !buf.empty()) HandleLine(ctx, buf);
  return nullptr;
}

void AppServer::HandleLine(const Ctx& ctx, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = base::TrimSpace(raw);
  if (line.empty()) return;
  // The id is echoed as it was written (numbers keep their own digits).
  std::string id;
  auto parsed = base::ParseKeepingRaw(line, "id", &id);
  if (parsed.err || !parsed.value.is_object()) return writeError("null", "invalid_request");
  const Json& req = parsed.value;
  std::string method;
  JsonReader r(req);
  r.Str("method", method);
  if (r.err()) return writeError("null", "invalid_request");
  Json params = nullptr;
  r.Raw("params", params);
  Result<Json> res;
  try {
    res = handle(ctx, method, params);
  } catch (const std::exception& ex) {
    base::LogError("agent rpc", {{"method", method}, {"err", ex.what()}});
    res = Result<Json>(base::NewError("internal"));
  }
  if (res.err) return writeError(id, errorCode(res.err));
  writeLine("{\"id\":" + id + ",\"result\":" + base::Encode(res.value) + "}");
}

namespace {
struct CallParams {
  std::string id, title, text, mode, turnID, name;
  std::vector<std::string> images;
  std::optional<std::string> projectID;
  int64_t since = 0;
};

Error decodeParams(const Json& p, CallParams& c) {
  if (p.is_null()) return nullptr;
  if (!p.is_object()) return ErrInvalidRequest;
  JsonReader r(p);
  r.Str("id", c.id).Str("title", c.title).Str("text", c.text).StrList("images", c.images).Str("mode", c.mode)
      .Str("turn_id", c.turnID).Str("name", c.name).OptStr("project_id", c.projectID).Int("since", c.since);
  return r.err() ? ErrInvalidRequest : nullptr;
}

Json empty() { return Json::object(); }

Json threadList(const std::vector<Thread>& v) {
  Json j = Json::object();
  j["threads"] = ToJSONList(v);
  return j;
}
}  // namespace

Result<Json> AppServer::handle(const Ctx& ctx, const std::string& method, const Json& params) {
  if (Extra) {
    RPCResult h = Extra(ctx, method, params);
    if (h.handled) return h.err ? Result<Json>(h.err) : Result<Json>(h.result);
  }
  if (base::StartsWith(method, "memory/")) {
    RPCResult m = memoryRPC(*agent_, method, params);
    if (!m.handled) return Result<Json>(ErrInvalidRequest);
    return m.err ? Result<Json>(m.err) : Result<Json>(m.result);
  }
  CallParams c;
  if (decodeParams(params, c)) return Result<Json>(ErrInvalidRequest);
  Store& store = *agent_->options().Store;
  const std::string user = kLocalUserID;

  if (method == "thread/list") {
    auto r = store.ListThreads(user);
    if (r.err) return Result<Json>(r.err);
    return threadList(r.value);
  }
  if (method == "thread/start") {
    NewThread nt;
    nt.Title = c.title;
    nt.ProjectID = c.projectID.value_or("");
    auto r = agent_->CreateThread(user, nt);
    if (r.err) return Result<Json>(r.err);
    return ToJSON(r.value);
  }
  if (method == "thread/read") {
    auto r = store.ReadThread(user, c.id);
    if (r.err) return Result<Json>(r.err);
    return ToJSON(r.value);
  }
  if (method == "thread/rename") {
    std::string title = base::clip(base::TrimSpace(c.title), 80);
    if (title.empty()) return Result<Json>(ErrInvalidRequest);
    if (auto err = store.RenameThread(user, c.id, title)) return Result<Json>(err);
    return empty();
  }
  if (method == "thread/move") {
    if (!c.projectID) return Result<Json>(ErrInvalidRequest);
    if (auto err = agent_->MoveThread(user, c.id, *c.projectID)) return Result<Json>(err);
    return empty();
  }
  if (method == "thread/delete") {
    if (auto err = agent_->DeleteThread(user, c.id)) return Result<Json>(err);
    return empty();
  }
  if (method == "thread/agents") {
    auto r = store.ListChildren(user, c.id);
    if (r.err) return Result<Json>(r.err);
    return threadList(r.value);
  }
  if (method == "project/list") {
    auto r = store.ListProjects(user);
    if (r.err) return Result<Json>(r.err);
    Json j = Json::object();
    j["projects"] = ToJSONList(r.value);
    return j;
  }
  if (method == "project/create") {
    auto r = agent_->CreateProject(user, c.name, "");
    if (r.err) return Result<Json>(r.err);
    return ToJSON(r.value);
  }
  if (method == "project/rename") {
    std::string name = base::clip(base::TrimSpace(c.name), 60);
    if (name.empty()) return Result<Json>(ErrInvalidRequest);
    if (auto err = store.RenameProject(user, c.id, name)) return Result<Json>(err);
    return empty();
  }
  if (method == "project/delete") {
    if (auto err = store.DeleteProject(user, c.id)) return Result<Json>(err);
    return empty();
  }
  if (method == "turn/start") {
    TurnInput in;
    in.Text = c.text;
    in.Images = c.images;
    in.Mode = c.mode;
    auto r = agent_->StartTurn(user, c.id, in);
    if (r.err) return Result<Json>(r.err);
    return ToJSON(r.value);
  }
  if (method == "turn/interrupt") {
    if (auto err = agent_->Interrupt(user, c.turnID)) return Result<Json>(err);
    return empty();
  }
  if (method == "turn/subscribe") {
    auto check = store.Events(user, c.turnID, int64_t(1) << 62);
    if (check.Err) return Result<Json>(check.Err);
    subscribe(ctx, c.turnID, c.since);
    return empty();
  }
  return Result<Json>(ErrInvalidRequest);
}

void AppServer::writeEvent(const Event& e) {
  std::string line;
  {
    std::lock_guard g(encodeMu_);
    if (encodedEvent_ != &e || encodedSeq_ != e.Seq || encodedTurn_ != e.TurnID) {
      Json j = Json::object();
      j["method"] = "event";
      j["params"] = ToJSON(e);
      encodedLine_ = base::Encode(j);
      encodedLine_.push_back('\n');
      encodedEvent_ = &e;
      encodedSeq_ = e.Seq;
      encodedTurn_ = e.TurnID;
    }
    line = encodedLine_;
  }
  std::lock_guard g(mu_);
  out_(line);
}

void AppServer::endSubscription(uint64_t id) {
  Sub gone;
  {
    std::lock_guard g(subsMu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) {
      endedEarly_.insert(id);
      return;
    }
    gone = std::move(it->second);
    subs_.erase(it);
  }
  if (gone.ctx) gone.ctx->Done()->Remove(gone.reg);
  // gone.handle unregisters here, outside subsMu_ (this may run inside its own callback).
}

void AppServer::subscribe(const Ctx& ctx, const std::string& turnID, int64_t since) {
  uint64_t id;
  {
    std::lock_guard g(subsMu_);
    if (closed_) return;
    id = nextSub_++;
  }
  // Callbacks run on the store's delivery thread; the handle, kept below and
  // dropped before this server goes, keeps them from outliving it.
  auto r = agent_->options().Store->Subscribe(
      kLocalUserID, turnID, since, [this](const Event& e) { writeEvent(e); },
      [this, id](const Error&) { endSubscription(id); });
  if (r.err) return;  // the check before answered the request
  Sub sub;
  sub.handle = std::move(r.value);
  sub.ctx = ctx;
  {
    std::lock_guard g(subsMu_);
    if (closed_ || endedEarly_.erase(id)) return;  // sub.handle unregisters on the way out
    subs_[id] = std::move(sub);
  }
  // The end of the serving context (a signal) ends the subscription too.
  uint64_t reg = ctx->Done()->OnFire([this, id] { endSubscription(id); });
  std::lock_guard g(subsMu_);
  if (auto it = subs_.find(id); it != subs_.end()) it->second.reg = reg;
}

void AppServer::Close() {
  std::map<uint64_t, Sub> gone;
  {
    std::lock_guard g(subsMu_);
    closed_ = true;
    gone.swap(subs_);
  }
  for (auto& [id, sub] : gone)
    if (sub.ctx) sub.ctx->Done()->Remove(sub.reg);
  gone.clear();
}

size_t AppServer::subscriptions() {
  std::lock_guard g(subsMu_);
  return subs_.size();
}

}  // namespace pelmora::agent
