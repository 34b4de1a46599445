// HTTP helpers shared by the server's HTTP APIs: requests and response
// writers of our own (Beast stays inside server.cpp), handlers that return an
// error instead of writing failures themselves, error values with an HTTP
// status and a wire code, JSON replies, strict JSON bodies, the request log,
// the cross-origin layer, the request guard and a router.
//
// Registering routes:
//
//   httpx::Router mux;
//   mux.Handle("GET", "/v1/things/{id}", httpx::Handle([](httpx::ResponseWriter& w, httpx::Request& r) -> base::Error {
//     std::string id = r.Param("id");             // one path segment, percent-decoded
//     if (id == "x") return httpx::ErrNotFound;    // answered by Fail: 404 {"error":{"code":"not_found"}}
//     httpx::JSON(w, 200, base::Json{{"id", id}});
//     return nullptr;
//   }));
//   httpx::Handler h = httpx::Log(httpx::CORS(origins)(mux.Handler()));
//
// A handler runs on a thread of its own (it may block); it either writes its
// whole reply and returns null, or writes nothing and returns an error. A
// path that no route has answers 404, a routed path with another method 405,
// both with plain-text bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/codes.h"

namespace pelmora::httpx {

using base::Error;
using base::Json;

// Header fields in order; names match without regard to ASCII case.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct Request {
  std::string method;
  std::string target;     // as sent: path and query
  std::string raw_path;   // the target's path, as sent
  std::string path;       // the path, percent-decoded
  std::string raw_query;  // after "?", as sent
  Headers header;
  std::string body;
  // The body went over the server's limit: Body holds only its start and the
  // connection closes after the reply.
  bool body_too_large = false;
  // As declared; 0 for a request without body framing, -1 for a chunked body.
  int64_t content_length = -1;
  std::string remote_addr;
  bool http10 = false;  // an HTTP/1.0 request (it takes no interim answers)
  // Ends when the server shuts down or, for a streamed reply, when the stream ends.
  base::Ctx ctx = base::Background();
  // Path parameters filled by the router.
  std::map<std::string, std::string> params;

  std::string Param(const std::string& name) const;
  // The first value of a query parameter, percent-decoded; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
};

// The body of a streamed reply. Every member is safe from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues one piece; it goes to the client (flushed) as soon as the pieces
  // before it are out. False once the stream has ended.
  virtual bool Send(std::string piece) = 0;
  // The same for a piece shared with other streams (sent without a copy).
  virtual bool Send(std::shared_ptr<const std::string> piece) = 0;
  // Bytes queued and not yet written to the connection.
  virtual size_t Buffered() const = 0;
  // fn runs once, on a server thread, when every queued byte has been
  // written (at once when nothing is queued); never after the stream ended.
  virtual void OnDrain(std::function<void()> fn) = 0;
  // Ends the reply after the queued pieces. Idempotent.
  virtual void Close() = 0;
  // fn runs once, after the stream ended for any reason (Close, the client
  // went away, the server stopped), on a server thread and never inside Send
  // or Close. Registered after the end, it runs at once (on a server thread).
  virtual void OnClosed(std::function<void()> fn) = 0;
  // Sends text every period while the stream is open.
  virtual void Heartbeat(std::chrono::milliseconds period, std::string text) = 0;
  virtual bool Closed() const = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call decides the status sent; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 when none was written). False when the
  // reply can take no more.
  virtual bool Write(std::string_view data) = 0;
  // Sends the status and headers now and hands back the reply's body stream;
  // the handler may return while the stream lives on.
  virtual std::shared_ptr<Stream> StartStream(int status) = 0;
  // Drops what a handler wrote when nothing has reached the client yet
  // (status and body; headers stay). False when it is too late.
  virtual bool Reset() = 0;
  // The writer below a wrapper (itself when it wraps none).
  virtual ResponseWriter& Unwrap() { return *this; }
  // Takes the connection over for another protocol (a WebSocket upgrade):
  // returns its socket, now the caller's to use and close, with any bytes
  // already read past the request in pending. Nothing is written for the
  // reply afterwards. -1 when the writer cannot (a reply has started).
  virtual int Hijack(std::string* pending) { return &Unwrap() == this ? -1 : Unwrap().Hijack(pending); }
  // The connection's socket while the handler runs, only for noticing that
  // the client went away (poll it for POLLRDHUP/POLLHUP; never read or close
  // it; an HTTP/1.1 interim answer may be written before the handler has
  // written anything). -1 when the writer has none.
  virtual int Socket() { return &Unwrap() == this ? -1 : Unwrap().Socket(); }
  // Runs fn once the handler has returned and its reply is on its way (at
  // once for a writer that sends nothing itself): for what the client need
  // not wait for, such as the request log. Called while the handler runs;
  // the server runs fn on the handler's thread.
  virtual void AfterReply(std::function<void()> fn) {
    if (&Unwrap() == this)
      fn();
    else
      Unwrap().AfterReply(std::move(fn));
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using HandlerFunc = std::function<Error(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// An error that carries an HTTP status and a wire code; its text is the code.
// Made once and shared; compared by identity like every sentinel. The codes
// the routes answer with come from the table of httpx/codes.h (ErrorOf).
Error NewError(int status, std::string code);
// The status and code of the first such error in err's chain; false when none.
bool StatusOf(const Error& err, int* status, std::string* code);

extern const Error ErrBadRequest;    // 400 invalid_request
extern const Error ErrUnauthorized;  // 401 unauthorized
extern const Error ErrForbidden;     // 403 forbidden
extern const Error ErrNotFound;      // 404 not_found
extern const Error ErrInternal;      // 500 internal

// Runs fn; an error it returns is answered by Fail.
Handler Handle(HandlerFunc fn);
// Content-Type application/json; charset=utf-8, the status, then the value
// and a line feed (no body for the overload without a value).
void JSON(ResponseWriter& w, int status, const Json& value);
void JSON(ResponseWriter& w, int status);
// The error body {"error":{"code":...}} with the error's status; an error
// that carries none is logged "request failed" and answered 500 internal.
void Fail(ResponseWriter& w, const Request& r, const Error& err);

inline constexpr size_t kMaxJSONBody = 65536;

// Reads the body as one JSON object of which only the first value counts,
// refusing members outside known (names match without regard to case) and
// bodies over limit bytes. read then takes the members out; an error it
// records (a wrong type) also refuses the body. Every failure is ErrBadRequest.
Error Decode(const Request& r, std::initializer_list<std::string_view> known,
             const std::function<void(base::JsonReader&)>& read, size_t limit = kMaxJSONBody);
// The same for a body already read (by a route that hands it on as text).
Error Decode(std::string_view body, std::initializer_list<std::string_view> known,
             const std::function<void(base::JsonReader&)>& read, size_t limit = kMaxJSONBody);
// The body's object as Decode reads it, before any member is checked (a body
// "null" reads as an empty object); ErrBadRequest when Decode would refuse it.
Error DecodeObject(const Request& r, Json* out, size_t limit = kMaxJSONBody);
Error DecodeObject(std::string_view body, Json* out, size_t limit = kMaxJSONBody);

// The request log: one INFO "http" record per request (method, path, status,
// ms); an exception from next is logged "panic" and answered 500 internal.
Handler Log(Handler next);
// The cross-origin layer: CORS headers for the allowed origins (exact match),
// and 204 without body for every OPTIONS request.
Middleware CORS(std::vector<std::string> origins);

// What the guard in front of the routes checks.
struct GuardOptions {
  std::vector<std::string> origins;  // an Origin field present and not listed: 403 forbidden
  // Loopback listener: the Host field's host must be "localhost", a loopback
  // literal or listen_host (any port); otherwise 403 forbidden.
  bool loopback = true;
  std::string listen_host;
  // Non-empty: every request needs "Authorization: Bearer <token>" (401
  // unauthorized otherwise), except those token_exempt accepts.
  std::string token;
  std::function<bool(const Request&)> token_exempt;
};
Middleware Guard(GuardOptions opts);
// What the guard answers for a request, from its head alone; null to let it pass.
Error GuardRefusal(const GuardOptions& opts, const Request& r);

// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);
// Splits "host:port", "[v6]:port" or ":port"; false when malformed.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);
// Percent-decoding; false for a malformed escape.
bool PercentDecode(std::string_view in, std::string* out, bool plusIsSpace = false);

class Router {
 public:
  // pattern: a path whose segments are literals or "{name}"; a "{name}"
  // segment matches one non-empty segment, percent-decoded into Params.
  // bodyLimit: the most body bytes the route reads (a larger one reaches it
  // as Request::body_too_large). HEAD requests are served by the GET route.
  void Handle(std::string method, std::string pattern, httpx::Handler h, size_t bodyLimit = kMaxJSONBody);
  void Serve(ResponseWriter& w, Request& r) const;
  // The body limit of the route a request's head reaches; 0 when none does.
  size_t BodyLimit(const Request& r) const;
  // A handler that serves through this router (which must outlive it).
  httpx::Handler Handler() const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segs;
    std::vector<bool> literal;  // of each segment: not a "{name}"
    httpx::Handler h;
    size_t body_limit = kMaxJSONBody;
  };
  // The route of r (segs: the decoded path; allow: the other methods of a matching path).
  const Route* match(const Request& r, std::vector<std::string>* segs, std::vector<std::string>* allow) const;
  std::vector<Route> routes_;
};

}  // namespace pelmora::httpx
