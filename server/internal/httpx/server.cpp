// The only translation unit that includes Beast and Asio.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include "httpx/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"

namespace pelmora::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Threads for handlers: one per request at a time, kept for the next one.
class Pool {
 public:
  void Submit(std::function<void()> fn) {
    std::lock_guard g(mu_);
    q_.push_back(std::move(fn));
    if (q_.size() > idle_)
      threads_.emplace_back([this] { work(); });
    else
      cv_.notify_one();
  }
  // Lets every queued task run, then joins every thread.
  void Stop() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    std::vector<std::thread> ts;
    {
      std::lock_guard g(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (q_.empty()) return;  // stopping
      auto fn = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A header value without line breaks, so that no handler can add fields.
std::string fieldValue(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::string head(int status, const Headers& h, std::optional<size_t> length, bool chunked, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += std::string(http::obsolete_reason(static_cast<http::status>(status)));
  out += "\r\n";
  for (const auto& [k, v] : h.All()) {
    if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding") ||
        base::EqualFoldASCII(k, "Connection"))
      continue;
    out += fieldValue(k) + ": " + fieldValue(v) + "\r\n";
  }
  if (length && status != 204 && status != 304 && status >= 200) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string chunk(std::string_view piece) {
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string out;
  out.reserve(piece.size() + static_cast<size_t>(n) + 2);
  out.append(size, static_cast<size_t>(n));
  out.append(piece);
  out.append("\r\n");
  return out;
}

class Session;

}  // namespace

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  ServerOptions opts;
  Pool pool;
  std::vector<std::thread> io_threads;
  base::Ctx ctx;
  base::CancelFunc cancel;
  int port = 0;
  bool loopback = false;

  std::mutex mu;
  std::condition_variable cv;
  std::map<Session*, std::weak_ptr<Session>> sessions;
  int busy = 0;  // handlers running
  std::atomic<bool> stopping{false};
  base::SignalPtr stop_signal = base::NewSignal();
  base::SignalPtr down_signal = base::NewSignal();
  bool shut_down = false;
  bool serving = false;

  void accept();
  void handlerDone() {
    std::lock_guard g(mu);
    --busy;
    cv.notify_all();
  }
};

namespace {

class StreamImpl;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server::Impl* srv) : stream_(std::move(s)), srv_(srv), hb_(stream_.get_executor()) {}

  void Start() { readHeader(); }

  // Ends the connection now (on its strand).
  void Stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ != State::Busy) self->end();
    });
  }

  // Streams (on the strand).
  void startStream(std::shared_ptr<StreamImpl> s, std::string headText);
  void queue(std::string piece);
  void queueEnd();
  void heartbeat(std::chrono::milliseconds period, std::string text);

  auto executor() { return stream_.get_executor(); }
  Server::Impl* server() { return srv_; }

 private:
  enum class State { Reading, Busy, Streaming, Done };
  friend class Writer;

  void readHeader() {
    state_ = State::Reading;
    if (srv_->stopping) return end();
    parser_.emplace();
    parser_->header_limit(1u << 20);
    parser_->body_limit(srv_->opts.max_body);  // checked once the whole header is in
    stream_.expires_after(srv_->opts.header_timeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec == http::error::body_limit) return dispatch(true);  // a declared length over the limit
    if (ec) return end();
    state_ = State::Busy;
    auto& req = parser_->get();
    if (base::EqualFoldASCII(std::string(req[http::field::expect]), "100-continue") && !parser_->is_done()) {
      auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code ec, size_t) {
        if (ec) return self->end();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch(false);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->dispatch(true);
      if (ec) return self->end();
      self->dispatch(false);
    });
  }

  void dispatch(bool tooLarge);
  void finish(const std::shared_ptr<class Writer>& w);

  void pump() {
    if (writing_ || outq_.empty() || state_ == State::Done) return;
    writing_ = true;
    inflight_.clear();
    bool last = false;
    while (!outq_.empty()) {
      inflight_ += outq_.front();
      outq_.pop_front();
    }
    last = end_queued_;
    asio::async_write(stream_, asio::buffer(inflight_), [self = shared_from_this(), last](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec || last) return self->end();
      self->pump();
    });
  }

  void watch() {
    stream_.async_read_some(asio::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      self->watch();  // bytes after a streamed request are dropped
    });
  }

  // After the reply to a cut body: stop sending and read what the client
  // still sends (up to a bound), so that it gets to read the reply.
  void drain() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.async_read_some(asio::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (64u << 20)) return self->end();
      self->drain();
    });
  }

  void end();

  beast::tcp_stream stream_;
  Server::Impl* srv_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  State state_ = State::Reading;
  bool keep_alive_ = true;
  bool too_large_ = false;
  size_t drained_ = 0;
  // Streamed reply.
  std::shared_ptr<StreamImpl> stream_obj_;
  std::deque<std::string> outq_;
  std::string inflight_;
  bool writing_ = false;
  bool end_queued_ = false;
  asio::steady_timer hb_;
  std::chrono::milliseconds hb_period_{0};
  std::string hb_text_;
  char watch_buf_[512];
  // Plain reply in flight.
  std::string reply_;
};

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Session> s, base::CancelFunc cancel) : s_(std::move(s)), cancel_(std::move(cancel)) {}

  bool Send(std::string piece) override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (closed_) return false;
      s = s_;
    }
    if (piece.empty()) return true;  // an empty chunk would end the body
    asio::dispatch(s->executor(), [s, piece = std::move(piece)]() mutable { s->queue(std::move(piece)); });
    return true;
  }

  void Close() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      s = s_;
    }
    asio::post(s->executor(), [s] { s->queueEnd(); });
  }

  void OnClosed(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    if (!ended_) {
      fns_.push_back(std::move(fn));
      return;
    }
    lk.unlock();
    asio::post(ioc_(), std::move(fn));
  }

  void Heartbeat(std::chrono::milliseconds period, std::string text) override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      s = s_;
    }
    asio::dispatch(s->executor(), [s, period, text = std::move(text)]() mutable { s->heartbeat(period, std::move(text)); });
  }

  bool Closed() const override {
    std::lock_guard g(mu_);
    return closed_;
  }

  // The connection ended (on the session's strand).
  void ended() {
    std::vector<std::function<void()>> fns;
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (ended_) return;
      ended_ = closed_ = true;
      fns.swap(fns_);
      s = std::move(s_);
      ioc_ptr_ = &s->server()->ioc;
    }
    if (cancel_) cancel_();
    for (auto& fn : fns) asio::post(*ioc_ptr_, std::move(fn));
  }

 private:
  asio::io_context& ioc_() { return *ioc_ptr_; }
  mutable std::mutex mu_;
  std::shared_ptr<Session> s_;  // held while open: the stream keeps its connection
  base::CancelFunc cancel_;
  asio::io_context* ioc_ptr_ = nullptr;
  bool closed_ = false, ended_ = false;
  std::vector<std::function<void()>> fns_;
};

class Writer : public ResponseWriter {
 public:
  Writer(std::shared_ptr<Session> s, base::CancelFunc cancel) : s_(std::move(s)), cancel_(std::move(cancel)) {}
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_ && !stream_) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (stream_) return false;
    if (!status_) status_ = 200;
    body_.append(data);
    return true;
  }
  bool Reset() override {
    if (stream_) return false;
    status_ = 0;
    body_.clear();
    return true;
  }
  std::shared_ptr<Stream> StartStream(int status) override {
    if (stream_) return stream_;
    status_ = status;
    body_.clear();
    stream_ = std::make_shared<StreamImpl>(s_, cancel_);
    std::string h = head(status, headers_, std::nullopt, true, true);
    asio::dispatch(s_->executor(), [s = s_, st = stream_, h = std::move(h)]() mutable { s->startStream(st, std::move(h)); });
    return stream_;
  }

  // Runs on the handler's thread while the session waits for it (no
  // operation is pending on the socket then).
  int Hijack(std::string* pending) override {
    if (stream_ || hijacked_) return -1;
    auto& buf = s_->buf_;
    if (pending) pending->assign(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    beast::error_code ec;
    int fd = s_->stream_.socket().release(ec);
    if (ec) return -1;
    hijacked_ = true;
    return fd;
  }

  // Busy: no operation is pending on the socket, which stays open until the handler returns.
  int Socket() override { return stream_ || hijacked_ ? -1 : s_->stream_.socket().native_handle(); }

  std::shared_ptr<Session> s_;
  base::CancelFunc cancel_;
  Headers headers_;
  bool hijacked_ = false;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<StreamImpl> stream_;
};

void Session::dispatch(bool tooLarge) {
  state_ = State::Busy;
  auto& m = parser_->get();
  Request r;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  if (!PercentDecode(r.raw_path, &r.path)) r.path = r.raw_path;
  for (const auto& f : m) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto len = parser_->content_length()) r.content_length = static_cast<int64_t>(*len);
  r.body = std::move(m.body());
  r.body_too_large = tooLarge;
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) r.remote_addr = ep.address().to_string() + ":" + std::to_string(ep.port());
  keep_alive_ = !tooLarge && m.keep_alive();
  too_large_ = tooLarge;
  parser_.reset();

  auto [ctx, cancel] = base::WithCancel(srv_->ctx);
  r.ctx = ctx;
  auto w = std::make_shared<Writer>(shared_from_this(), cancel);
  {
    std::lock_guard g(srv_->mu);
    ++srv_->busy;
  }
  srv_->pool.Submit([self = shared_from_this(), w, r = std::move(r), cancel = cancel]() mutable {
    try {
      self->srv_->handler(*w, r);
    } catch (...) {
      // Log answers a handler's exception; one that escapes it leaves a 500.
      if (w->Reset()) w->WriteHeader(500);
    }
    if (!w->stream_) cancel();
    Server::Impl* srv = self->srv_;
    asio::dispatch(self->executor(), [self, w] { self->finish(w); });
    srv->handlerDone();
  });
}

void Session::finish(const std::shared_ptr<Writer>& w) {
  if (w->stream_) return;  // the stream ends the connection itself
  if (w->hijacked_) {       // the socket belongs to the handler now
    w->s_.reset();
    return end();
  }
  bool close = !keep_alive_ || srv_->stopping;
  int status = w->status_ ? w->status_ : 200;
  reply_ = head(status, w->headers_, w->body_.size(), false, close);
  if (status != 204 && status != 304) reply_ += w->body_;
  w->s_.reset();
  asio::async_write(stream_, asio::buffer(reply_), [self = shared_from_this(), close](beast::error_code ec, size_t) {
    self->reply_.clear();
    if (!ec && self->too_large_) return self->drain();
    if (ec || close) return self->end();
    self->readHeader();
  });
}

void Session::startStream(std::shared_ptr<StreamImpl> s, std::string headText) {
  state_ = State::Streaming;
  stream_obj_ = std::move(s);
  outq_.push_back(std::move(headText));
  pump();
  watch();
}

void Session::queue(std::string piece) {
  if (state_ != State::Streaming || end_queued_) return;
  outq_.push_back(chunk(piece));
  pump();
}

void Session::queueEnd() {
  if (state_ != State::Streaming || end_queued_) return;
  end_queued_ = true;
  outq_.push_back("0\r\n\r\n");
  pump();
}

void Session::heartbeat(std::chrono::milliseconds period, std::string text) {
  if (state_ != State::Streaming) return;
  hb_period_ = period;
  hb_text_ = std::move(text);
  hb_.expires_after(hb_period_);
  hb_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Streaming) return;
    self->queue(self->hb_text_);
    self->heartbeat(self->hb_period_, self->hb_text_);
  });
}

void Session::end() {
  if (state_ == State::Done) return;
  bool wasBusy = state_ == State::Busy;
  state_ = State::Done;
  hb_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  (void)wasBusy;
  if (stream_obj_) {
    auto s = std::move(stream_obj_);
    s->ended();
  }
  std::lock_guard g(srv_->mu);
  srv_->sessions.erase(this);
  srv_->cv.notify_all();
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) return;
      return accept();
    }
    s.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(s), this);
    {
      std::lock_guard g(mu);
      sessions[session.get()] = session;
    }
    session->Start();
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<std::shared_ptr<Server>> Server::Listen(const std::string& addr, Handler handler, ServerOptions opts) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return base::NewError("listen tcp " + addr + ": missing port in address");
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->opts = opts;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  beast::error_code ec;
  tcp::endpoint ep;
  // A numeric port must fit 16 bits (the resolver would wrap it); names are the resolver's.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535))
    return base::NewError("listen tcp " + addr + ": invalid port");
  if (host.empty()) {
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
      return base::NewError("listen tcp " + addr + ": unknown port");
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver res(impl->ioc);
    auto results = res.resolve(host, port, ec);
    if (ec || results.empty()) return base::NewError("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));
    ep = *results.begin();
  }
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::NewError("listen tcp " + addr + ": " + ec.message());
  impl->port = a.local_endpoint(ec).port();
  impl->loopback = ep.address().is_loopback();
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }
bool Server::Loopback() const { return impl_->loopback; }

base::Error Server::Serve() {
  {
    std::lock_guard g(impl_->mu);
    if (impl_->serving || impl_->shut_down) return nullptr;
    impl_->serving = true;
  }
  impl_->accept();
  int n = std::max(1, impl_->opts.io_threads);
  for (int i = 0; i < n; ++i) impl_->io_threads.emplace_back([this] {
    auto guard = asio::make_work_guard(impl_->ioc);
    impl_->ioc.run();
  });
  impl_->stop_signal->Wait();
  return nullptr;
}

void Server::Stop() { impl_->stop_signal->Fire(); }

void Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::unique_lock lk(s.mu);
    if (s.shut_down) {
      lk.unlock();
      s.down_signal->Wait();
      return;
    }
    s.shut_down = true;
  }
  s.stopping = true;
  s.stop_signal->Fire();
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  // Idle connections and open streams end now; busy ones after their reply.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard g(s.mu);
    for (auto& [p, w] : s.sessions)
      if (auto sp = w.lock()) live.push_back(sp);
  }
  for (auto& sp : live) sp->Stop();
  live.clear();
  {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, grace, [&] { return s.busy == 0; });
  }
  s.cancel();  // handlers still running see their context end
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.busy == 0; });
  }
  {
    // Every connection ends on its own strand: replies of the last handlers go out first.
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, std::chrono::seconds(1), [&] { return s.sessions.empty(); });
  }
  s.pool.Stop();
  s.ioc.stop();
  for (auto& t : s.io_threads)
    if (t.joinable()) t.join();
  s.io_threads.clear();
  // Connections still open close with the io_context's objects.
  {
    std::lock_guard g(s.mu);
    s.sessions.clear();
  }
  s.down_signal->Fire();
}

}  // namespace pelmora::httpx
