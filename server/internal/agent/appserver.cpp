#include "agent/appserver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "agent/storage/store.h"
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

AppServer::AppServer(std::shared_ptr<Agent> agent, Writer out) : agent_(std::move(agent)), out_(std::move(out)) {
  addCore();
  for (auto& m : memoryMethods(*agent_)) Add(std::move(m));
}

void AppServer::Add(Method m) {
  for (auto& have : methods_)
    if (have.name == m.name) {
      have = std::move(m);
      return;
    }
  methods_.push_back(std::move(m));
}

const Method* AppServer::Find(std::string_view name) const {
  for (const auto& m : methods_)
    if (m.name == name) return &m;
  return nullptr;
}

Result<Json> Invoke(const Method& m, const Call& c) {
  if (m.check && m.check(c.params)) return ErrInvalidRequest;
  return m.call(c);
}

AppServer::~AppServer() { Close(); }

std::string AppServer::errorCode(const Error& err) {
  std::string code = err.code();
  return code.empty() ? "internal" : code;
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
        if (buf.size() + 1 > max_line) {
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
      if (buf.size() + 1 > max_line) {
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

Error CheckCallParams(const Json& p) {
  if (p.is_null()) return nullptr;
  if (!p.is_object()) return ErrInvalidRequest;
  std::string text;
  std::vector<std::string> list;
  std::optional<std::string> projectID;
  int64_t since = 0;
  JsonReader r(p);
  for (const char* key : {"id", "title", "text", "mode", "turn_id", "name"}) r.Str(key, text);
  r.StrList("images", list).OptStr("project_id", projectID).Int("since", since);
  return r.err() ? ErrInvalidRequest : nullptr;
}

namespace {
// Members of params that passed CheckCallParams; absent ones read empty.
struct Params {
  const Json& j;
  std::string str(const char* key) const {
    std::string v;
    JsonReader(j).Str(key, v);
    return v;
  }
};

Json empty() { return Json::object(); }

}  // namespace

void AppServer::addCore() {
  const std::string user = kLocalUserID;
  Agent& a = *agent_;
  Store& store = *a.options().store;
  auto row = [this](std::string name, std::function<Result<Json>(const Call&, const Params&)> fn) {
    Add(Method{std::move(name), CheckCallParams,
               [fn = std::move(fn)](const Call& c) { return fn(c, Params{c.params}); }});
  };
  row("thread/list",
      [&store, user](const Call&, const Params&) { return ReplyList("threads", store.ListThreads(user)); });
  row("thread/start", [&a, user](const Call&, const Params& p) {
    std::optional<std::string> projectID;
    JsonReader(p.j).OptStr("project_id", projectID);
    NewThread nt;
    nt.title = p.str("title");
    nt.project_id = projectID.value_or("");
    return ReplyRecord(a.CreateThread(user, nt));
  });
  row("thread/read",
      [&store, user](const Call&, const Params& p) { return ReplyRecord(store.ReadThread(user, p.str("id"))); });
  row("thread/rename", [&a, user](const Call&, const Params& p) {
    return ReplyDone(a.RenameThread(user, p.str("id"), p.str("title")));
  });
  row("thread/move", [&a, user](const Call&, const Params& p) -> Result<Json> {
    std::optional<std::string> projectID;
    JsonReader(p.j).OptStr("project_id", projectID);
    if (!projectID) return ErrInvalidRequest;
    return ReplyDone(a.MoveThread(user, p.str("id"), *projectID));
  });
  row("thread/delete",
      [&a, user](const Call&, const Params& p) { return ReplyDone(a.DeleteThread(user, p.str("id"))); });
  row("thread/agents", [&store, user](const Call&, const Params& p) {
    return ReplyList("threads", store.ListChildren(user, p.str("id")));
  });
  row("project/list",
      [&store, user](const Call&, const Params&) { return ReplyList("projects", store.ListProjects(user)); });
  row("project/create",
      [&a, user](const Call&, const Params& p) { return ReplyRecord(a.CreateProject(user, p.str("name"), "")); });
  row("project/rename", [&a, user](const Call&, const Params& p) {
    return ReplyDone(a.RenameProject(user, p.str("id"), p.str("name")));
  });
  row("project/delete",
      [&store, user](const Call&, const Params& p) { return ReplyDone(store.DeleteProject(user, p.str("id"))); });
  row("turn/start", [&a, user](const Call&, const Params& p) {
    TurnInput in;
    in.text = p.str("text");
    JsonReader(p.j).StrList("images", in.images);
    in.mode = p.str("mode");
    return ReplyRecord(a.StartTurn(user, p.str("id"), in));
  });
  row("turn/interrupt",
      [&a, user](const Call&, const Params& p) { return ReplyDone(a.Interrupt(user, p.str("turn_id"))); });
  row("turn/subscribe", [this, &store, user](const Call& c, const Params& p) -> Result<Json> {
    std::string turnID = p.str("turn_id");
    int64_t since = 0;
    JsonReader(p.j).Int("since", since);
    auto check = store.Events(user, turnID, int64_t(1) << 62);
    if (check.err) return check.err;
    subscribe(c.ctx, turnID, since);
    return empty();
  });
}

Result<Json> AppServer::handle(const Ctx& ctx, const std::string& method, const Json& params) {
  const Method* m = Find(method);
  if (!m) return ErrInvalidRequest;
  return Invoke(*m, Call{ctx, params});
}

void AppServer::writeEvent(const Event& e) {
  std::string line;
  {
    std::lock_guard g(encode_mu_);
    if (encoded_event_ != &e || encoded_seq_ != e.seq || encoded_turn_ != e.turn_id) {
      Json j = Json::object();
      j["method"] = "event";
      j["params"] = ToJSON(e);
      encoded_line_ = base::Encode(j);
      encoded_line_.push_back('\n');
      encoded_event_ = &e;
      encoded_seq_ = e.seq;
      encoded_turn_ = e.turn_id;
    }
    line = encoded_line_;
  }
  std::lock_guard g(mu_);
  out_(line);
}

void AppServer::endSubscription(uint64_t id) {
  Sub gone;
  {
    std::lock_guard g(subs_mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;  // ended already, or not kept yet (its state says so)
    gone = std::move(it->second);
    subs_.erase(it);
  }
  if (gone.ctx) gone.ctx->Done()->Remove(gone.reg);
  // gone.handle unregisters here, outside subs_mu_ (this may run inside its own callback).
}

// What one subscription has written, and where it stops once the serving
// context has ended: at the last event logged by then.
struct AppServer::SubState {
  std::atomic<int64_t> written;
  std::atomic<int64_t> limit{-1};  // -1: none yet
  std::atomic<bool> ended{false};
  explicit SubState(int64_t since) : written(since) {}
};

void AppServer::subscribe(const Ctx& ctx, const std::string& turnID, int64_t since) {
  uint64_t id;
  {
    std::lock_guard g(subs_mu_);
    if (closed_) return;
    id = next_sub_++;
  }
  auto st = std::make_shared<SubState>(std::max<int64_t>(since, 0));
  auto end = [this, id, st] {
    st->ended = true;
    endSubscription(id);
  };
  // Callbacks run on the store's delivery thread; the handle, kept below and
  // dropped before this server goes, keeps them from outliving it.
  auto r = agent_->options().store->Subscribe(
      kLocalUserID, turnID, since,
      [this, st, end](const Event& e) {
        if (st->ended) return;
        if (int64_t limit = st->limit.load(); limit >= 0 && e.seq > limit) return end();
        writeEvent(e);
        st->written = e.seq;
        if (int64_t limit = st->limit.load(); limit >= 0 && e.seq >= limit) end();
      },
      [end](const Error&) { end(); });
  if (r.err) return;  // the check before answered the request
  Sub sub;
  sub.handle = std::move(r.value);
  sub.ctx = ctx;
  {
    std::lock_guard g(subs_mu_);
    if (closed_ || st->ended) return;  // sub.handle unregisters on the way out
    subs_[id] = std::move(sub);
  }
  // Once the serving context has ended (a signal), the subscription still
  // writes the events logged by then, and stops after them. The context may
  // have ended already: then this runs at once, here.
  uint64_t reg = ctx->Done()->OnFire([this, turnID, st, end] {
    Store& store = *agent_->options().store;
    // A finished turn's log is complete: the subscription ends after it anyway.
    auto state = store.Events(kLocalUserID, turnID, int64_t(1) << 62);
    if (state.err) return end();
    if (state.done) return;
    int64_t written = st->written.load();
    auto logged = store.Events(kLocalUserID, turnID, written);
    int64_t last = logged.events.empty() ? written : logged.events.back().seq;
    st->limit = last;
    if (logged.err || st->written.load() >= last) end();
  });
  std::lock_guard g(subs_mu_);
  if (auto it = subs_.find(id); it != subs_.end()) it->second.reg = reg;
}

void AppServer::Close() {
  std::map<uint64_t, Sub> gone;
  {
    std::lock_guard g(subs_mu_);
    closed_ = true;
    gone.swap(subs_);
  }
  for (auto& [id, sub] : gone)
    if (sub.ctx) sub.ctx->Done()->Remove(sub.reg);
  gone.clear();
}

size_t AppServer::subscriptions() {
  std::lock_guard g(subs_mu_);
  return subs_.size();
}

}  // namespace pelmora::agent
