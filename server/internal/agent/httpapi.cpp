#include "agent/httpapi.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "agent/store.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "httpx/multipart.h"

namespace pelmora::agent {

using httpx::Request;
using httpx::ResponseWriter;

const Error ErrHTTPThreadBusy = httpx::NewError(409, "thread_busy");
const Error ErrFileTooLarge = httpx::NewError(413, "file_too_large");
const Error ErrUnsupportedFile = httpx::NewError(415, "unsupported_file");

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

// One follower of a turn's events: every event after since, in order, then
// end once (null when the turn finished and every event went out, the
// store's error when it refused the turn). Dropping the handle stops it.
class Feed {
 public:
  virtual ~Feed() = default;
};

// A feed on a push subscription: no thread of its own; the store's delivery
// thread queues each frame on the stream (Send never blocks).
class subscribedFeed : public Feed {
 public:
  SubscriptionPtr sub;
};

// The frame of an event. Followers of one turn get each event one after
// another on the store's delivery thread, so one frame serves them all.
std::string sharedFrame(const Event& e) {
  struct Cache {
    std::mutex mu;
    const Event* event = nullptr;
    int64_t seq = 0;
    std::string turn, text;
  };
  static Cache* c = new Cache;  // never destroyed: delivery may run while the process ends
  std::lock_guard g(c->mu);
  if (c->event != &e || c->seq != e.seq || c->turn != e.turn_id) {
    c->text = frame(e);
    c->event = &e;
    c->seq = e.seq;
    c->turn = e.turn_id;
  }
  return c->text;
}

std::unique_ptr<Feed> follow(std::shared_ptr<Store> store, const std::string& user, const std::string& turn, int64_t since,
                             std::chrono::milliseconds, std::function<bool(const Event&)> onEvent,
                             std::function<void(Error)> onEnd) {
  auto feed = std::make_unique<subscribedFeed>();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<std::function<void(Error)>>(std::move(onEnd));
  auto r = store->Subscribe(
      user, turn, since,
      [onEvent = std::move(onEvent), closed, end](const Event& e) {
        if (*closed || onEvent(e)) return;
        *closed = true;  // the client is gone: end once, send nothing more
        (*end)(nullptr);
      },
      [closed, end](const Error& err) {
        if (closed->exchange(true)) return;
        (*end)(base::Is(err, base::ErrCanceled) ? nullptr : err);  // the server is stopping: a plain end
      });
  if (r.err) {
    (*end)(r.err);
    return feed;
  }
  feed->sub = std::move(r.value);
  return feed;
}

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

void HTTPHandler::Register(httpx::Router& mux) {
  Agent& a = *agent_;
  Store& store = *agent_->options().store;

  mux.Handle("GET", "/v1/threads", authed([&store](ResponseWriter& w, Request&, const std::string& user) -> Error {
    auto r = store.ListThreads(user);
    if (r.err) return mapErr(r.err);
    httpx::JSON(w, 200, listOf("threads", ToJSONList(r.value)));
    return nullptr;
  }));
  mux.Handle("POST", "/v1/threads", authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
    NewThread nt;
    if (r.content_length != 0) {
      if (Error err = httpx::Decode(r, {"title", "project_id"}, [&](base::JsonReader& j) {
            j.Str("title", nt.title).Str("project_id", nt.project_id);
          }))
        return err;
    }
    auto t = a.CreateThread(user, nt);
    if (t.err) return mapErr(t.err);
    httpx::JSON(w, 201, ToJSON(t.value));
    return nullptr;
  }));
  mux.Handle("GET", "/v1/threads/{id}",
             authed([&store](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               auto d = store.ReadThread(user, r.Param("id"));
               if (d.err) return mapErr(d.err);
               httpx::JSON(w, 200, ToJSON(d.value));
               return nullptr;
             }));
  mux.Handle("PATCH", "/v1/threads/{id}",
             authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               std::optional<std::string> title, projectID;
               if (Error err = httpx::Decode(r, {"title", "project_id"}, [&](base::JsonReader& j) {
                     j.OptStr("title", title).OptStr("project_id", projectID);
                   }))
                 return err;
               if (!title && !projectID) return httpx::ErrBadRequest;
               std::string id = r.Param("id");
               if (title)
                 if (Error err = a.RenameThread(user, id, *title)) return mapErr(err);
               if (projectID)
                 if (Error err = a.MoveThread(user, id, *projectID)) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("DELETE", "/v1/threads/{id}",
             authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               if (Error err = a.DeleteThread(user, r.Param("id"))) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("GET", "/v1/threads/{id}/agents",
             authed([&store](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               std::string id = r.Param("id");
               if (auto t = store.Thread(user, id); t.err) return mapErr(t.err);
               auto kids = store.ListChildren(user, id);
               if (kids.err) return mapErr(kids.err);
               httpx::JSON(w, 200, listOf("threads", ToJSONList(kids.value)));
               return nullptr;
             }));
  mux.Handle("GET", "/v1/projects", authed([&store](ResponseWriter& w, Request&, const std::string& user) -> Error {
    auto r = store.ListProjects(user);
    if (r.err) return mapErr(r.err);
    httpx::JSON(w, 200, listOf("projects", ToJSONList(r.value)));
    return nullptr;
  }));
  mux.Handle("POST", "/v1/projects", authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
    std::string name, workspace;
    if (Error err = httpx::Decode(r, {"name", "workspace_id"}, [&](base::JsonReader& j) {
          j.Str("name", name).Str("workspace_id", workspace);
        }))
      return err;
    auto p = a.CreateProject(user, name, workspace);
    if (p.err) return mapErr(p.err);
    httpx::JSON(w, 201, ToJSON(p.value));
    return nullptr;
  }));
  mux.Handle("PATCH", "/v1/projects/{id}",
             authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               std::string name;
               if (Error err = httpx::Decode(r, {"name"}, [&](base::JsonReader& j) { j.Str("name", name); }))
                 return err;
               if (Error err = a.RenameProject(user, r.Param("id"), name)) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("DELETE", "/v1/projects/{id}",
             authed([&store](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               if (Error err = store.DeleteProject(user, r.Param("id"))) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("POST", "/v1/threads/{id}/turns",
             authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               TurnInput in;
               // A turn's text may be 32,000 code points written as escapes; the engine decides the rest.
               if (Error err = httpx::Decode(
                       r, {"text", "images", "mode"},
                       [&](base::JsonReader& j) { j.Str("text", in.text).StrList("images", in.images).Str("mode", in.mode); },
                       kMaxTurnBody))
                 return err;
               auto t = a.StartTurn(user, r.Param("id"), in);
               if (t.err) return mapErr(t.err);
               httpx::JSON(w, 201, ToJSON(t.value));
               return nullptr;
             }));
  auto self = shared_from_this();
  mux.Handle("GET", "/v1/turns/{id}/events",
             authed([self](ResponseWriter& w, Request& r, const std::string& user) { return self->events(w, r, user); }));
  mux.Handle("POST", "/v1/turns/{id}/interrupt",
             authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               if (Error err = a.Interrupt(user, r.Param("id"))) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("POST", "/v1/attachments",
             authed([self](ResponseWriter& w, Request& r, const std::string& user) { return self->upload(w, r, user); }));
  mux.Handle("GET", "/v1/attachments/{id}", authed([self](ResponseWriter& w, Request& r, const std::string& user) {
               return self->download(w, r, user);
             }));
  registerMemory(mux);
}

Error HTTPHandler::events(ResponseWriter& w, Request& r, const std::string& user) {
  int64_t since = parseSince(r.Query("since"));
  std::string last = r.header.Get("Last-Event-ID");
  if (!last.empty()) since = parseSince(last);
  std::string turn = r.Param("id");
  std::shared_ptr<Store> store = agent_->options().store;
  if (auto check = store->Events(user, turn, int64_t(1) << 62); check.err) return mapErr(check.err);

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
  std::shared_ptr<httpx::Stream> stream = w.StartStream(200);
  stream->Heartbeat(opts_.ping, ": ping\n\n");
  std::string path = r.path;
  std::shared_ptr<Feed> feed = follow(
      store, user, turn, since, opts_.ping, [stream](const Event& e) { return stream->Send(sharedFrame(e)); },
      [stream, path](Error err) {
        if (err) {
          // The stream has started: the failure goes in as a plain line that event-stream clients skip.
          base::LogError("request failed", {{"path", path}, {"err", base::Text(err)}});
          stream->Send("{\"error\":{\"code\":\"internal\"}}\n");
        }
        stream->Close();
      });
  // The follower lives as long as the stream: a client that goes away releases it.
  stream->OnClosed([feed]() mutable { feed.reset(); });
  return nullptr;
}

Error HTTPHandler::upload(ResponseWriter& w, Request& r, const std::string& user) {
  Blobs* blobs = agent_->options().blobs.get();
  if (!blobs) return httpx::ErrNotFound;
  if (r.body_too_large || r.body.size() > kMaxUploadBody) return ErrFileTooLarge;
  httpx::FormFile file;
  switch (httpx::FindFormFile(r.header.Get("Content-Type"), r.body, "file", &file)) {
    case httpx::FormResult::Ok:
      break;
    case httpx::FormResult::NotMultipart:
    case httpx::FormResult::Malformed:
    case httpx::FormResult::Missing:
      return httpx::ErrBadRequest;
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

void HTTPHandler::registerMemory(httpx::Router& mux) {
  Agent& a = *agent_;
  // Every member a memory body may carry.
  static const std::initializer_list<std::string_view> kBody = {"scope",   "project_id", "workspace_id", "path",
                                                                 "content", "new_path",   "revision_id"};
  struct body {
    MemoryRef ref;
    std::string path, content, new_path, revision_id;
  };
  auto decodeBody = [](const Request& r, body& b) {
    return httpx::Decode(r, kBody, [&](base::JsonReader& j) {
      j.Str("scope", b.ref.scope)
          .Str("project_id", b.ref.project_id)
          .Str("workspace_id", b.ref.workspace_id)
          .Str("path", b.path)
          .Str("content", b.content)
          .Str("new_path", b.new_path)
          .Str("revision_id", b.revision_id);
    });
  };
  auto queryRef = [](const Request& r) {
    MemoryRef ref;
    ref.scope = r.Query("scope");
    ref.project_id = r.Query("project_id");
    ref.workspace_id = r.Query("workspace_id");
    return ref;
  };

  mux.Handle("GET", "/v1/memory/files",
             authed([&a, queryRef](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               auto files = AgentMemory(a).ListMemory(user, queryRef(r));
               if (files.err) return mapErr(files.err);
               httpx::JSON(w, 200, listOf("files", ToJSONList(files.value)));
               return nullptr;
             }));
  mux.Handle("PUT", "/v1/memory/files",
             authed([&a, decodeBody](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               body b;
               if (Error err = decodeBody(r, b)) return err;
               auto f = AgentMemory(a).WriteMemory(user, b.ref, b.path, b.content);
               if (f.err) return mapErr(f.err);
               httpx::JSON(w, 200, ToJSON(f.value));
               return nullptr;
             }));
  mux.Handle("DELETE", "/v1/memory/files",
             authed([&a, queryRef](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               if (Error err = AgentMemory(a).DeleteMemory(user, queryRef(r), r.Query("path"))) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("POST", "/v1/memory/files/rename",
             authed([&a, decodeBody](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               body b;
               if (Error err = decodeBody(r, b)) return err;
               if (Error err = AgentMemory(a).RenameMemory(user, b.ref, b.path, b.new_path)) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("GET", "/v1/memory/history",
             authed([&a, queryRef](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               auto revs = AgentMemory(a).MemoryHistory(user, queryRef(r), r.Query("path"));
               if (revs.err) return mapErr(revs.err);
               httpx::JSON(w, 200, listOf("revisions", ToJSONList(revs.value)));
               return nullptr;
             }));
  mux.Handle("POST", "/v1/memory/revert",
             authed([&a, decodeBody](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               body b;
               if (Error err = decodeBody(r, b)) return err;
               if (Error err = AgentMemory(a).RevertMemory(user, b.ref, b.path, b.revision_id)) return mapErr(err);
               noContent(w);
               return nullptr;
             }));
  mux.Handle("GET", "/v1/memory/settings",
             authed([&a](ResponseWriter& w, Request&, const std::string& user) -> Error {
               auto s = AgentMemory(a).MemorySettings(user);
               if (s.err) return mapErr(s.err);
               httpx::JSON(w, 200, ToJSON(s.value));
               return nullptr;
             }));
  mux.Handle("PUT", "/v1/memory/settings",
             authed([&a](ResponseWriter& w, Request& r, const std::string& user) -> Error {
               MemorySettings s{false, false};  // absent switches store false
               if (Error err = httpx::Decode(r, {"inject", "auto"}, [&](base::JsonReader& j) {
                     j.Bool("inject", s.inject).Bool("auto", s.automatic);
                   }))
                 return err;
               if (Error err = AgentMemory(a).SetMemorySettings(user, s)) return mapErr(err);
               httpx::JSON(w, 200, ToJSON(s));
               return nullptr;
             }));
}

}  // namespace pelmora::agent
