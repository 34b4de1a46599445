#include "agent/httpapi.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "agent/event_encoding.h"
#include "agent/fields.h"
#include "agent/json_text.h"
#include "agent/storage/store.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "httpx/multipart.h"

namespace pelmora::agent {

using httpx::Request;
using httpx::ResponseWriter;

const Error ErrHTTPThreadBusy = httpx::ErrorOf("thread_busy");
const Error ErrFileTooLarge = httpx::ErrorOf("file_too_large");
const Error ErrUnsupportedFile = httpx::ErrorOf("unsupported_file");

Result<std::string> LocalAuth(const httpx::Request&) { return std::string(kLocalUserID); }

Error mapErr(const Error& err) {
  if (!err) return nullptr;
  if (base::Is(err, ErrNotFound) || base::Is(err, ErrMemoryDisabled)) return httpx::ErrNotFound;
  if (base::Is(err, ErrThreadBusy)) return ErrHTTPThreadBusy;
  if (base::Is(err, ErrInvalidRequest)) return httpx::ErrBadRequest;
  return err;
}

namespace {

void noContent(ResponseWriter& w) { w.WriteHeader(204); }

// Reads a request body into rec through rec's field list, refusing members
// the list does not name; every failure is 400 bad_request.
template <class R>
Error decode(const Request& r, R& rec, size_t limit = httpx::kMaxJSONBody) {
  Json j;
  if (Error err = httpx::DecodeObject(r, &j, limit)) return err;
  return DecodeStrict(j, rec) ? httpx::ErrBadRequest : nullptr;
}

Json listOf(const char* key, Json list) {
  Json j = Json::object();
  j[key] = std::move(list);
  return j;
}

// A base-10 64-bit integer, 0 when unreadable.
int64_t parseSince(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return 0;
  return out;
}

std::string frame(const Event& e) {
  std::string out = "id: " + std::to_string(e.seq) + "\nevent: " + ToWire(e.type) + "\ndata: ";
  out += base::Encode(ToJSON(e));
  out += "\n\n";
  return out;
}

// Followers of every turn share one encoding of each of the events last framed.
EventEncoding& frames() {
  static EventEncoding* f = new EventEncoding(frame);  // never destroyed: delivery may run while the process ends
  return *f;
}

// Bytes a stream may hold unsent before its follower stops taking events.
constexpr size_t kStreamBacklog = 256u << 10;

// One stream's follower of a turn: a cursor into the turn's kept log. It
// takes events from a store subscription while the stream keeps up; once the
// stream holds kStreamBacklog bytes unsent, it drops the subscription and
// subscribes again from its cursor when the stream has drained. So a client
// that stops reading costs a bounded amount whatever the turn logs, and holds
// up no other follower. Ends the stream when the turn is finished and
// everything went out, or with the error line when the store refuses the turn.
class Follower : public std::enable_shared_from_this<Follower> {
 public:
  Follower(std::shared_ptr<Store> store, std::string user, std::string turn, int64_t since,
           std::shared_ptr<httpx::Stream> stream, std::string path)
      : store_(std::move(store)), user_(std::move(user)), turn_(std::move(turn)), path_(std::move(path)),
        stream_(std::move(stream)), cursor_(since) {}

  void Start() { subscribe(); }

  // Drops the subscription (waits for a callback running now).
  void Stop() {
    SubscriptionPtr sub;
    {
      std::lock_guard g(mu_);
      stopped_ = true;
      ++gen_;
      sub = std::move(sub_);
    }
  }

 private:
  void subscribe() {
    uint64_t gen;
    {
      std::lock_guard g(mu_);
      if (stopped_) return;
      gen = ++gen_;
    }
    std::weak_ptr<Follower> weak = weak_from_this();
    auto r = store_->Subscribe(
        user_, turn_, cursor_.load(),
        [weak, gen](const Event& e) {
          if (auto f = weak.lock()) f->onEvent(e, gen);
        },
        [weak, gen](const Error& err) {
          if (auto f = weak.lock()) f->onEnd(err, gen);
        });
    if (r.err) return end(r.err, gen);
    SubscriptionPtr stale;
    {
      std::lock_guard g(mu_);
      if (gen == gen_)
        sub_ = std::move(r.value);
      else
        stale = std::move(r.value);  // paused or stopped meanwhile
    }
  }

  bool current(uint64_t gen) {
    std::lock_guard g(mu_);
    return !stopped_ && gen == gen_;
  }

  // Drops the current subscription; called inside one of its callbacks,
  // which is then its last.
  void drop(bool stop) {
    SubscriptionPtr sub;
    std::lock_guard g(mu_);
    if (stop) stopped_ = true;
    ++gen_;
    sub = std::move(sub_);
  }

  void onEvent(const Event& e, uint64_t gen) {
    if (!current(gen)) return;
    if (stream_->Buffered() >= kStreamBacklog) {
      drop(false);
      std::weak_ptr<Follower> weak = weak_from_this();
      stream_->OnDrain([weak] {
        if (auto f = weak.lock()) f->subscribe();
      });
      return;
    }
    if (!stream_->Send(frames().Of(e))) return drop(true);  // the client is gone
    cursor_ = e.seq;
  }

  void onEnd(const Error& err, uint64_t gen) {
    if (!current(gen)) return;
    end(base::Is(err, base::ErrCanceled) ? nullptr : err, gen);  // the server is stopping: a plain end
  }

  void end(const Error& err, uint64_t gen) {
    {
      std::lock_guard g(mu_);
      if (stopped_ || gen != gen_) return;
      stopped_ = true;
    }
    if (err) {
      // The stream has started: the failure goes in as a plain line that event-stream clients skip.
      base::LogError("request failed", {{"path", path_}, {"err", base::Text(err)}});
      stream_->Send("{\"error\":{\"code\":\"internal\"}}\n");
    }
    stream_->Close();
  }

  std::shared_ptr<Store> store_;
  std::string user_, turn_, path_;
  std::shared_ptr<httpx::Stream> stream_;
  std::atomic<int64_t> cursor_;  // the last seq sent; moved by one callback at a time
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t gen_ = 0;  // the subscription whose callbacks count
  SubscriptionPtr sub_;
};

}  // namespace

HTTPHandler::HTTPHandler(std::shared_ptr<Agent> agent, Authenticate auth, HTTPOptions opts)
    : agent_(std::move(agent)), auth_(std::move(auth)), opts_(opts) {}

std::shared_ptr<HTTPHandler> NewHTTPHandler(std::shared_ptr<Agent> agent, Authenticate auth, HTTPOptions opts) {
  return std::make_shared<HTTPHandler>(std::move(agent), std::move(auth), opts);
}

httpx::Handler HTTPHandler::authed(Authed fn) {
  return httpx::Handle([self = shared_from_this(), fn = std::move(fn)](ResponseWriter& w, Request& r) -> Error {
    auto user = self->auth_(r);
    if (user.err) return httpx::ErrUnauthorized;
    return fn(w, r, user.value);
  });
}

namespace {

// The routes' work: each gets the agent, the request and its user.
using Work = Error (*)(Agent& a, ResponseWriter& w, Request& r, const std::string& user);

// A 200 reply {"<key>": [...]} of a list, or its error.
// Records with a field list are written straight as text, with no tree of values between.
template <class T>
Error replyList(ResponseWriter& w, const char* key, const Result<std::vector<T>>& list) {
  if (list.err) return mapErr(list.err);
  if constexpr (requires(JsonText & v, const T& rec) { fields(v, rec); }) {
    std::string body = "{";
    base::AppendQuoted(body, key);
    body.push_back(':');
    JsonText::AppendList(body, list.value);
    body += "}\n";
    httpx::JSON(w, 200);
    w.Write(body);
  } else {
    httpx::JSON(w, 200, listOf(key, ToJSONList(list.value)));
  }
  return nullptr;
}

// A reply of one record with the status, or its error.
template <class T>
Error replyRecord(ResponseWriter& w, int status, const Result<T>& rec) {
  if (rec.err) return mapErr(rec.err);
  httpx::JSON(w, status, ToJSON(rec.value));
  return nullptr;
}

Error listThreads(Agent& a, ResponseWriter& w, Request&, const std::string& user) {
  std::string body = "{\"threads\":";
  if (Error err = a.options().store->AppendThreadList(user, body)) return mapErr(err);
  body += "}\n";
  httpx::JSON(w, 200);
  w.Write(body);
  return nullptr;
}

Error createThread(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  NewThread nt;
  if (r.content_length != 0) {  // 0 also for a request without body framing
    if (Error err = decode(r, nt)) return err;
  }
  return replyRecord(w, 201, a.CreateThread(user, nt));
}

Error readThread(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  return replyRecord(w, 200, a.options().store->ReadThread(user, r.Param("id")));
}

Error patchThread(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  ThreadPatch p;
  if (Error err = decode(r, p)) return err;
  if (!p.title && !p.project_id) return httpx::ErrBadRequest;
  std::string id = r.Param("id");
  if (p.title)
    if (Error err = a.RenameThread(user, id, *p.title)) return mapErr(err);
  if (p.project_id)
    if (Error err = a.MoveThread(user, id, *p.project_id)) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error deleteThread(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  if (Error err = a.DeleteThread(user, r.Param("id"))) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error threadAgents(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  Store& store = *a.options().store;
  std::string id = r.Param("id");
  if (auto t = store.Thread(user, id); t.err) return mapErr(t.err);
  return replyList(w, "threads", store.ListChildren(user, id));
}

Error listProjects(Agent& a, ResponseWriter& w, Request&, const std::string& user) {
  return replyList(w, "projects", a.options().store->ListProjects(user));
}

Error createProject(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  NewProject np;
  if (Error err = decode(r, np)) return err;
  return replyRecord(w, 201, a.CreateProject(user, np.name, np.workspace_id));
}

Error patchProject(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  ProjectPatch p;
  if (Error err = decode(r, p)) return err;
  if (Error err = a.RenameProject(user, r.Param("id"), p.name)) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error deleteProject(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  if (Error err = a.options().store->DeleteProject(user, r.Param("id"))) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error startTurn(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  TurnInput in;
  // A turn's text may be 32,000 code points written as escapes; the engine decides the rest.
  if (Error err = decode(r, in, kMaxTurnBody)) return err;
  return replyRecord(w, 201, a.StartTurn(user, r.Param("id"), in));
}

Error interruptTurn(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  if (Error err = a.Interrupt(user, r.Param("id"))) return mapErr(err);
  noContent(w);
  return nullptr;
}

// A memory request's body, with the file reference it names.
struct MemoryRequest : MemoryBody {
  MemoryRef ref;
};

Error decodeMemory(const Request& r, MemoryRequest& b) {
  Error err = decode(r, static_cast<MemoryBody&>(b));
  b.ref = MemoryRef{b.scope, b.project_id, b.workspace_id};
  return err;
}

MemoryRef queryRef(const Request& r) {
  MemoryRef ref;
  ref.scope = r.Query("scope");
  ref.project_id = r.Query("project_id");
  ref.workspace_id = r.Query("workspace_id");
  return ref;
}

Error listMemory(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  return replyList(w, "files", AgentMemory(a).ListMemory(user, queryRef(r)));
}

Error writeMemory(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  MemoryRequest b;
  if (Error err = decodeMemory(r, b)) return err;
  return replyRecord(w, 200, AgentMemory(a).WriteMemory(user, b.ref, b.path, b.content));
}

Error deleteMemory(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  if (Error err = AgentMemory(a).DeleteMemory(user, queryRef(r), r.Query("path"))) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error renameMemory(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  MemoryRequest b;
  if (Error err = decodeMemory(r, b)) return err;
  if (Error err = AgentMemory(a).RenameMemory(user, b.ref, b.path, b.new_path)) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error memoryHistory(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  return replyList(w, "revisions", AgentMemory(a).MemoryHistory(user, queryRef(r), r.Query("path")));
}

Error revertMemory(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  MemoryRequest b;
  if (Error err = decodeMemory(r, b)) return err;
  if (Error err = AgentMemory(a).RevertMemory(user, b.ref, b.path, b.revision_id)) return mapErr(err);
  noContent(w);
  return nullptr;
}

Error memorySettings(Agent& a, ResponseWriter& w, Request&, const std::string& user) {
  return replyRecord(w, 200, AgentMemory(a).MemorySettings(user));
}

Error setMemorySettings(Agent& a, ResponseWriter& w, Request& r, const std::string& user) {
  MemorySettings s{false, false};  // absent switches store false
  if (Error err = decode(r, s)) return err;
  if (Error err = AgentMemory(a).SetMemorySettings(user, s)) return mapErr(err);
  httpx::JSON(w, 200, ToJSON(s));
  return nullptr;
}

}  // namespace

void HTTPHandler::Register(httpx::Router& mux) {
  auto self = shared_from_this();
  auto work = [self](Work fn) -> Authed {
    return [self, fn](ResponseWriter& w, Request& r, const std::string& user) { return fn(*self->agent_, w, r, user); };
  };
  auto own = [self](Error (HTTPHandler::*fn)(ResponseWriter&, Request&, const std::string&)) -> Authed {
    return [self, fn](ResponseWriter& w, Request& r, const std::string& user) { return (*self.*fn)(w, r, user); };
  };
  struct Route {
    const char* method;
    const char* path;
    Authed fn;
    size_t limit = httpx::kMaxJSONBody;
  };
  const Route routes[] = {
      {"GET", "/v1/threads", work(listThreads)},
      {"POST", "/v1/threads", work(createThread)},
      {"GET", "/v1/threads/{id}", work(readThread)},
      {"PATCH", "/v1/threads/{id}", work(patchThread)},
      {"DELETE", "/v1/threads/{id}", work(deleteThread)},
      {"GET", "/v1/threads/{id}/agents", work(threadAgents)},
      {"GET", "/v1/projects", work(listProjects)},
      {"POST", "/v1/projects", work(createProject)},
      {"PATCH", "/v1/projects/{id}", work(patchProject)},
      {"DELETE", "/v1/projects/{id}", work(deleteProject)},
      {"POST", "/v1/threads/{id}/turns", work(startTurn), kMaxTurnBody},
      {"GET", "/v1/turns/{id}/events", own(&HTTPHandler::events)},
      {"POST", "/v1/turns/{id}/interrupt", work(interruptTurn)},
      {"POST", "/v1/attachments", own(&HTTPHandler::upload), kMaxUploadBody},
      {"GET", "/v1/attachments/{id}", own(&HTTPHandler::download)},
      {"GET", "/v1/memory/files", work(listMemory)},
      {"PUT", "/v1/memory/files", work(writeMemory)},
      {"DELETE", "/v1/memory/files", work(deleteMemory)},
      {"POST", "/v1/memory/files/rename", work(renameMemory)},
      {"GET", "/v1/memory/history", work(memoryHistory)},
      {"POST", "/v1/memory/revert", work(revertMemory)},
      {"GET", "/v1/memory/settings", work(memorySettings)},
      {"PUT", "/v1/memory/settings", work(setMemorySettings)},
  };
  for (const Route& route : routes) mux.Handle(route.method, route.path, authed(route.fn), route.limit);
}

Error HTTPHandler::events(ResponseWriter& w, Request& r, const std::string& user) {
  int64_t since = parseSince(r.Query("since"));
  std::string last = r.header.Get("Last-Event-ID");
  if (!last.empty()) since = parseSince(last);
  std::string turn = r.Param("id");
  std::shared_ptr<Store> store = agent_->options().store;
  if (auto check = TurnState(*store, user, turn); check.err) return mapErr(check.err);

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  std::shared_ptr<httpx::Stream> stream = w.StartStream(200);
  stream->Heartbeat(opts_.ping, ": ping\n\n");
  auto follower = std::make_shared<Follower>(store, user, turn, since, stream, r.path);
  // The follower lives as long as the stream: a client that goes away releases it.
  stream->OnClosed([follower] { follower->Stop(); });
  follower->Start();
  return nullptr;
}

Error HTTPHandler::upload(ResponseWriter& w, Request& r, const std::string& user) {
  Blobs* blobs = agent_->options().blobs.get();
  if (!blobs) return httpx::ErrNotFound;
  if (r.body_too_large || r.body.size() > kMaxUploadBody) return ErrFileTooLarge;
  httpx::FormFile file;
  switch (httpx::FindFormFile(r.header.Get("Content-Type"), r.body, "file", &file)) {
    case httpx::FormResult::Ok: break;
    case httpx::FormResult::NotMultipart:
    case httpx::FormResult::Malformed:
    case httpx::FormResult::Missing: return httpx::ErrBadRequest;
  }
  if (file.data.size() > kMaxUploadFile) return ErrFileTooLarge;
  std::string mime = httpx::SniffImage(file.data);
  if (mime.empty()) return ErrUnsupportedFile;
  Attachment att;
  att.id = base::NewID();
  att.user_id = user;
  att.mime = mime;
  att.size = static_cast<int64_t>(file.data.size());
  att.created_at = base::Now();
  if (Error err = blobs->PutBlob(att, std::string(file.data))) return err;
  att.url = AttachmentURL(att.id);
  httpx::JSON(w, 201, ToJSON(att));
  return nullptr;
}

Error HTTPHandler::download(ResponseWriter& w, Request& r, const std::string& user) {
  Blobs* blobs = agent_->options().blobs.get();
  if (!blobs) return httpx::ErrNotFound;
  Blob b = blobs->GetBlob(user, r.Param("id"));
  if (b.err) return mapErr(b.err);
  w.Header().Set("Content-Type", b.att.mime);
  w.Header().Set("Cache-Control", "private, max-age=31536000, immutable");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Security-Policy", "default-src 'none'");
  w.WriteHeader(200);
  if (b.data) w.Write(*b.data);
  return nullptr;
}

}  // namespace pelmora::agent
