#include "agent/appserver.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "agent/fields.h"
#include "agent/storage/store.h"
#include "base/log.h"
#include "base/text.h"

namespace pelmora::agent {

namespace {
// A request line's members besides its id (kept raw, see HandleLine).
struct Envelope {
  std::string method;
  Json params;  // null when absent
};

template <class V, Rec<Envelope> R>
void fields(V& v, R& e) {
  v.req("method", e.method).opt("params", e.params);
}
}  // namespace

namespace {

// The members of an item but its long text, in their order: those before the
// text and those after it.
struct AroundText {
  JsonWriter before, after;
  const std::string* text = nullptr;
  JsonWriter& at() { return text ? after : before; }
  template <class T>
  AroundText& req(const char* key, const T& v) {
    at().req(key, v);
    return *this;
  }
  template <class T>
  AroundText& opt(const char* key, const T& v) {
    if constexpr (std::is_same_v<T, std::string>)
      if (!text && std::string_view(key) == "text") {
        text = &v;
        return *this;
      }
    at().opt(key, v);
    return *this;
  }
  template <class T>
  AroundText& nullable(const char* key, const T& v) {
    at().nullable(key, v);
    return *this;
  }
  template <class T>
  AroundText& internal(const char*, const T&) {
    return *this;
  }
};

// An encoded object's members without its braces.
std::string_view members(const std::string& object) { return std::string_view(object).substr(1, object.size() - 2); }

}  // namespace

namespace {
constexpr size_t kLong = 64 << 10;

// An item's long text, when e has one, as the pieces that spell it (one
// piece, or those it streamed in): the item is then the event's last member,
// as it has no delta members.
std::vector<std::string_view> longText(const Event& e) {
  std::vector<std::string_view> pieces;
  if (!e.item || !e.item_id.empty() || !e.field.empty() || !e.delta.empty()) return pieces;
  if (const auto& s = e.item->streamed) {
    if (s->size < kLong) return pieces;
    pieces.reserve(s->deltas.size());
    for (const auto& d : s->deltas) pieces.emplace_back(d->delta);
  } else if (e.item->text.size() >= kLong) {
    pieces.emplace_back(e.item->text);
  }
  return pieces;
}

// The length of the character at the end of piece that is cut short by the
// piece's end (its first bytes only), 0 when none is.
size_t cutShort(std::string_view piece) {
  for (size_t t = 1; t <= 3 && t <= piece.size(); ++t) {
    auto b = static_cast<unsigned char>(piece[piece.size() - t]);
    if (b < 0x80) return 0;
    if (b >= 0xC0) {
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return len > t ? t : 0;
    }
  }
  return 0;
}

// Escapes the text that consecutive pieces spell, a part at a time, byte for
// byte as AppendEscaped escapes the joined text: a character cut by the end
// of a piece is escaped whole, from a few bytes copied out of both pieces.
class PieceEscaper {
 public:
  explicit PieceEscaper(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) { skipEmpty(); }
  bool Done() const { return k_ == pieces_.size(); }
  // Appends the escaped text of about `part` more bytes, up to a character boundary.
  void Next(std::string& out, size_t part) {
    size_t budget = std::max<size_t>(part, 1);
    while (!Done() && budget > 0) {
      std::string_view p = pieces_[k_];
      size_t end = p.size() - cutShort(p);
      if (i_ < end) {
        size_t to = base::AppendEscaped(out, p, i_, i_ + std::min(budget, end - i_));
        budget -= std::min(budget, to - i_);
        i_ = to;
        if (i_ == p.size()) next();
        continue;
      }
      // The cut character with the bytes after it, at most the 3 it may still need.
      std::string joint(p.substr(end));
      const size_t cut = joint.size();
      for (size_t j = k_ + 1; j < pieces_.size() && joint.size() < cut + 3; ++j)
        joint.append(pieces_[j].substr(0, cut + 3 - joint.size()));
      size_t to = base::AppendEscaped(out, joint, 0, cut);
      budget -= std::min(budget, to);
      next();
      for (size_t more = to - cut; more > 0 && !Done();) {  // the bytes it took from the pieces after
        size_t n = std::min(more, pieces_[k_].size() - i_);
        i_ += n;
        more -= n;
        if (i_ == pieces_[k_].size()) next();
      }
    }
  }

 private:
  void next() {
    ++k_;
    i_ = 0;
    skipEmpty();
  }
  void skipEmpty() {
    while (k_ < pieces_.size() && pieces_[k_].empty()) ++k_;
  }
  std::vector<std::string_view> pieces_;
  size_t k_ = 0, i_ = 0;  // the piece and the byte in it where the next part starts
};

// The line of an event with a long text around that text: what comes before
// its escaped characters (the opening quote included) and what follows them.
struct Around {
  std::string head, tail;
};

Around around(const Event& e) {
  Event rest = e;  // shares its item
  rest.item.reset();
  AroundText item;
  fields(item, *e.item);
  const std::string head = base::Encode(ToJSON(rest)), before = base::Encode(item.before.j),
                    after = base::Encode(item.after.j);
  Around a;
  a.head.reserve(head.size() + before.size() + 48);
  a.head += "{\"method\":\"event\",\"params\":{";
  a.head += members(head);
  a.head += ",\"item\":{";
  a.head += members(before);
  if (before.size() > 2) a.head += ',';
  a.head += "\"text\":\"";
  a.tail += '"';
  if (after.size() > 2) a.tail += ',';
  a.tail += members(after);
  a.tail += "}}}\n";
  return a;
}

std::string treeLine(const Event& e) {
  Json j = Json::object();
  j["method"] = "event";
  j["params"] = ToJSON(e);
  std::string line = base::Encode(j);
  line.push_back('\n');
  return line;
}
}  // namespace

std::string EventLine(const Event& e) {
  std::vector<std::string_view> text = longText(e);
  if (text.empty()) return treeLine(e);
  Around a = around(e);
  size_t size = 0;
  for (auto p : text) size += p.size();
  std::string line;
  line.reserve(a.head.size() + a.tail.size() + size + size / 16 + 64);
  line += a.head;
  PieceEscaper esc(std::move(text));
  while (!esc.Done()) esc.Next(line, size);
  line += a.tail;
  return line;
}

void WriteEventLine(const Event& e, size_t part, const std::function<void(std::string_view)>& put) {
  std::vector<std::string_view> text = longText(e);
  if (text.empty()) return put(treeLine(e));
  Around a = around(e);
  part = std::max<size_t>(part, 1);
  std::string buf = std::move(a.head);
  buf.reserve(buf.size() + part + part / 8 + 64);
  PieceEscaper esc(std::move(text));
  while (!esc.Done()) {
    esc.Next(buf, part);
    put(buf);
    buf.clear();
  }
  put(a.tail);
}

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

AppServer::AppServer(std::shared_ptr<Agent> agent, Writer out, bool partLines)
    : agent_(std::move(agent)), out_(std::move(out)), part_lines_(partLines), lines_(EventLine) {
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
  Envelope env;
  if (base::JsonReader::decode(req, env)) return writeError("null", "invalid_request");
  const std::string& method = env.method;
  const Json& params = env.params;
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
// The one parameter record of the core methods: each method reads the members
// it uses, absent ones read empty, and other members are ignored.
struct Params {
  std::string id, title, text, mode, turn_id, name;
  std::vector<std::string> images;
  std::optional<std::string> project_id;
  int64_t since = 0;
};

template <class V, Rec<Params> R>
void fields(V& v, R& p) {
  v.opt("id", p.id).opt("title", p.title).opt("text", p.text).opt("mode", p.mode).opt("turn_id", p.turn_id);
  v.opt("name", p.name).opt("images", p.images).opt("project_id", p.project_id).opt("since", p.since);
}

Result<Params> readParams(const Json& j) {
  Params p;
  if (base::JsonReader::decode(j, p)) return ErrInvalidRequest;
  return p;
}
}  // namespace

Error CheckCallParams(const Json& p) { return readParams(p).err; }

namespace {

Json empty() { return Json::object(); }

}  // namespace

void AppServer::addCore() {
  const std::string user = kLocalUserID;
  Agent& a = *agent_;
  Store& store = *a.options().store;
  auto row = [this](std::string name, std::function<Result<Json>(const Call&, const Params&)> fn) {
    Add(Method{std::move(name), CheckCallParams, [fn = std::move(fn)](const Call& c) -> Result<Json> {
                 auto p = readParams(c.params);
                 if (p.err) return p.err;
                 return fn(c, p.value);
               }});
  };
  row("thread/list",
      [&store, user](const Call&, const Params&) { return ReplyList("threads", store.ListThreads(user)); });
  row("thread/start", [&a, user](const Call&, const Params& p) {
    NewThread nt;
    nt.title = p.title;
    nt.project_id = p.project_id.value_or("");
    return ReplyRecord(a.CreateThread(user, nt));
  });
  row("thread/read",
      [&store, user](const Call&, const Params& p) { return ReplyRecord(store.ReadThread(user, p.id)); });
  row("thread/rename",
      [&a, user](const Call&, const Params& p) { return ReplyDone(a.RenameThread(user, p.id, p.title)); });
  row("thread/move", [&a, user](const Call&, const Params& p) -> Result<Json> {
    if (!p.project_id) return ErrInvalidRequest;
    return ReplyDone(a.MoveThread(user, p.id, *p.project_id));
  });
  row("thread/delete", [&a, user](const Call&, const Params& p) { return ReplyDone(a.DeleteThread(user, p.id)); });
  row("thread/agents",
      [&store, user](const Call&, const Params& p) { return ReplyList("threads", store.ListChildren(user, p.id)); });
  row("project/list",
      [&store, user](const Call&, const Params&) { return ReplyList("projects", store.ListProjects(user)); });
  row("project/create",
      [&a, user](const Call&, const Params& p) { return ReplyRecord(a.CreateProject(user, p.name, "")); });
  row("project/rename",
      [&a, user](const Call&, const Params& p) { return ReplyDone(a.RenameProject(user, p.id, p.name)); });
  row("project/delete",
      [&store, user](const Call&, const Params& p) { return ReplyDone(store.DeleteProject(user, p.id)); });
  row("turn/start", [&a, user](const Call&, const Params& p) {
    return ReplyRecord(a.StartTurn(user, p.id, TurnInput{p.text, p.images, p.mode}));
  });
  row("turn/interrupt", [&a, user](const Call&, const Params& p) { return ReplyDone(a.Interrupt(user, p.turn_id)); });
  row("turn/subscribe", [this, &store, user](const Call& c, const Params& p) -> Result<Json> {
    auto check = TurnState(store, user, p.turn_id);
    if (check.err) return check.err;
    subscribe(c.ctx, p.turn_id, p.since);
    return empty();
  });
}

Result<Json> AppServer::handle(const Ctx& ctx, const std::string& method, const Json& params) {
  const Method* m = Find(method);
  if (!m) return ErrInvalidRequest;
  return Invoke(*m, Call{ctx, params});
}

void AppServer::writeEvent(const Event& e) {
  if (part_lines_ && !longText(e).empty()) {
    // Escaped and written a part at a time: the line is never held whole,
    // and its first bytes leave while the rest is being escaped.
    constexpr size_t kPart = 1 << 20;
    std::lock_guard g(mu_);
    WriteEventLine(e, kPart, out_);
    return;
  }
  std::shared_ptr<const std::string> line = lines_.Of(e);
  std::lock_guard g(mu_);
  out_(*line);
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
  // Callbacks run on a delivery thread of the store; the handle, kept below and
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
    auto state = TurnState(store, kLocalUserID, turnID);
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
