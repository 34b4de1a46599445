// HTTP serving on Beast and Asio: connections, request heads and bodies, and
// the streamed replies (StreamImpl, where an event stream's bytes go out).
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include "httpx/server.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/text.h"

namespace pelmora::httpx {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The heap's free pages go back to the system once a burst is over.
void trimHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Threads for handlers: one per request at a time, kept for the next one.
// A thread idle for idle_life ends (kKeptThreads stay), so that a burst's
// threads and their stacks go back once the burst is over; when the last of
// them has ended the heap's free pages go back too.
class Pool {
 public:
  static constexpr size_t kKeptThreads = 4;
  std::chrono::milliseconds idle_life{10000};

  void Submit(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      q_.push_back(std::move(fn));
      if (q_.size() <= idle_ + starting_) {
        cv_.notify_one();
        return;
      }
      ++starting_;
      ++spawning_;
    }
    // A new thread, started outside the lock: a burst of requests (a
    // thousand followers joining) starts its threads side by side.
    std::thread t([this] { work(); });
    std::lock_guard g(mu_);
    threads_.emplace(t.get_id(), std::move(t));
    if (--spawning_ == 0) spawned_.notify_all();
  }
  // Lets every queued task run, then joins every thread.
  void Stop() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    std::map<std::thread::id, std::thread> ts;
    {
      std::unique_lock lk(mu_);
      spawned_.wait(lk, [&] { return spawning_ == 0; });
      ts.swap(threads_);
    }
    for (auto& [id, t] : ts) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool woken = cv_.wait_for(lk, idle_life, [&] { return stop_ || !q_.empty(); });
      --idle_;
      if (!woken && threads_.size() > kKeptThreads && threads_.count(std::this_thread::get_id())) {
        // Idle for long: this thread ends on its own (nothing of the pool
        // is touched once it is out of the list).
        auto it = threads_.find(std::this_thread::get_id());
        it->second.detach();
        threads_.erase(it);
        bool last = threads_.size() <= kKeptThreads;
        lk.unlock();
        if (last) trimHeap();
        return;
      }
      if (q_.empty()) {
        if (stop_) return;
        continue;
      }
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
  size_t starting_ = 0;  // threads made for queued tasks that have not started waiting yet
  size_t spawning_ = 0;  // threads being made, not yet in threads_
  std::condition_variable spawned_;
  bool stop_ = false;
  std::map<std::thread::id, std::thread> threads_;
};

// Appends a header name or value without line breaks, so that no handler can add fields.
void appendField(std::string& out, const std::string& v) {
  size_t at = out.size();
  out += v;
  for (size_t i = at; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
}

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
// written once a second on each thread.
const std::string& httpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t at = -1;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now == at) return text;
  struct tm t;
  ::gmtime_r(&now, &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday, kMonths[t.tm_mon],
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  at = now;
  text = out;
  return text;
}

std::string head(int status, const Headers& h, std::optional<size_t> length, bool chunked, bool close) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const auto& [k, v] : h.All()) {
    if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding") ||
        base::EqualFoldASCII(k, "Connection"))
      continue;
    appendField(out, k);
    out += ": ";
    appendField(out, v);
    out += "\r\n";
  }
  if (!h.Has("Date")) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (length && status != 204 && status != 304 && status >= 200) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// A reply the server core gives itself (a request it cannot take), plain text.
std::string plainReply(int status) {
  std::string text =
      std::to_string(status) + " " + std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
  Headers h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  if (status == 503) h.Set("Retry-After", "1");
  return head(status, h, text.size(), false, true) + text;
}

const std::string kCRLF = "\r\n";
// A chunk line (size and extensions) or the trailer of a chunked body; a
// client has no need for more.
constexpr size_t kMaxChunkLine = 4096;
// What a body must send within each body_idle.
constexpr size_t kMinBodyProgress = 16384;
const std::string kLastChunk = "0\r\n\r\n";

// A chunk's size line ("1a2\r\n") written into at.
asio::const_buffer chunkSize(std::array<char, 20>& at, size_t n) {
  static const char* hex = "0123456789abcdef";
  char* end = at.data() + at.size();
  char* p = end;
  *--p = '\n';
  *--p = '\r';
  do {
    *--p = hex[n & 15];
    n >>= 4;
  } while (n);
  return asio::buffer(p, static_cast<size_t>(end - p));
}

// Hands out what the bodies being received hold, within one total.
class BodyBudget {
 public:
  explicit BodyBudget(size_t cap) : cap_(cap) {}
  bool Take(size_t n) {
    size_t cur = used_.load();
    do {
      if (n > cap_ || cur > cap_ - n) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    return true;
  }
  void Give(size_t n) { used_ -= n; }

 private:
  size_t cap_;
  std::atomic<size_t> used_{0};
};

// Memory of a connection, in pages of its own. Asio keeps a small record of
// every connection that was ever open (a free list it never gives back);
// those records lie between the connections' objects, so connection memory
// taken from the heap stays resident after a burst of connections has gone.
// Mapped apart, it goes back when each connection ends, and the pages of a
// read buffer that no request reached are never resident.
template <class T>
struct ConnectionAllocator {
  using value_type = T;
  ConnectionAllocator() = default;
  template <class U>
  ConnectionAllocator(const ConnectionAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { ::munmap(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ConnectionAllocator<U>&) const {
    return true;
  }
};

bool noDescriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory;
}

class Session;

}  // namespace

struct Server::Impl {
  // One event loop per I/O thread; each connection stays on one of them, so
  // that its reads, writes and their completions never cross threads.
  explicit Impl(int n) : loops(makeLoops(n)) {
    for (int i = 0; i < n; ++i) ready.push_back(std::make_unique<ReadyQueue>());
    // Each loop's reactor (its epoll and wake-up descriptors) is made now,
    // while descriptors are at hand: made on a loop's first connection, it
    // would fail once they have run out.
    for (auto& l : loops) asio::steady_timer{*l};
  }
  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));  // run by one thread
    return out;
  }
  std::vector<std::unique_ptr<asio::io_context>> loops;
  size_t next_loop = 0;  // on the accepting loop
  tcp::acceptor acceptor{*loops[0]};
  asio::steady_timer accept_pause{*loops[0]};
  // Once many connections have closed and a second has passed without
  // more closing, the heap's free pages go back (the threads of each loop
  // keep their own heaps, which nothing else trims).
  static constexpr size_t kTrimAfterClosed = 1024;
  std::atomic<size_t> closed{0};
  std::atomic<bool> trim_armed{false};
  size_t closed_at_arm = 0;  // on the accepting loop
  asio::steady_timer trim_timer{*loops[0]};
  void connectionClosed() {
    if (++closed < kTrimAfterClosed || trim_armed.exchange(true)) return;
    asio::post(*loops[0], [this] { armTrim(); });
  }
  void armTrim() {
    closed_at_arm = closed;
    trim_timer.expires_after(std::chrono::seconds(1));
    trim_timer.async_wait([this](beast::error_code ec) {
      if (ec || stopping) return;
      if (closed != closed_at_arm) return armTrim();  // still closing: later
      closed = 0;
      trim_armed = false;
      trimHeap();
    });
  }
  // When accepting last failed for want of descriptors. A spell of such
  // failures is logged once: it ends only after accepting has gone without
  // one for a while, not at the first connection that gets through while
  // others close.
  std::optional<std::chrono::steady_clock::time_point> accept_failed_at;
  Handler handler;
  ServerOptions opts;
  std::unique_ptr<BodyBudget> bodies;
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

  // Sessions with stream output to write, gathered per loop so that a burst
  // of sends from another thread (one event to thousands of followers) wakes
  // each loop once rather than once per connection.
  struct ReadyQueue {
    std::mutex mu;
    std::vector<std::shared_ptr<Session>> sessions;
    bool posted = false;
  };
  std::vector<std::unique_ptr<ReadyQueue>> ready;
  void schedule(std::shared_ptr<Session> s, size_t loop);

  void accept();
  // The loop of the next connection: loops take turns by blocks of
  // connections, so that the few followers of one turn (who connect about
  // together) wake one or two loops per event, not every one, while a
  // thousand of them still spread over every core.
  static constexpr size_t kLoopBlock = 16;
  size_t pickLoop() { return next_loop++ / kLoopBlock % loops.size(); }
  void start(tcp::socket s, size_t loop);
  // Handles a failed accept; false when accepting should simply go on.
  bool acceptFailed(const beast::error_code& ec);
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
  Session(tcp::socket s, Server::Impl* srv, size_t loop)
      : sock_(std::move(s)), srv_(srv), loop_(loop), deadline_timer_(sock_.get_executor()), hb_(sock_.get_executor()) {}

  void Start() {
    // The peer's address is asked once: it is the same for every request of the connection.
    beast::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_addr_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    readHeader();
  }

  // Ends the connection now (on its strand) unless a handler has it, or,
  // with streams false, unless it carries a stream.
  void Stop(bool streams) {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this(), streams] {
      if (self->state_ == State::Busy || (!streams && self->state_ == State::Streaming)) return;
      self->end();
    });
  }

  // Streams. enqueue, requestEnd and onDrain are safe from any thread; the
  // rest runs on the strand.
  void startStream(std::shared_ptr<StreamImpl> s, std::string headText);
  bool enqueue(std::shared_ptr<const std::string> piece);
  void requestEnd();
  size_t buffered() const { return buffered_.load(); }
  void onDrain(std::function<void()> fn);
  void heartbeat(std::chrono::milliseconds period, std::shared_ptr<const std::string> text);
  void pump();
  void wrote(size_t bytes);
  bool http10() const { return http10_; }
  bool headOnly() const { return head_only_; }

  auto executor() { return sock_.get_executor(); }
  Server::Impl* server() { return srv_; }

 private:
  enum class State { Reading, Busy, Streaming, Done };
  friend class Writer;

  void readHeader() {
    state_ = State::Reading;
    if (srv_->stopping) return end();
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // Each route's limit is checked here (Boost 1.74 takes an unset limit for a zero one).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    in_body_ = false;
    head_bytes_ = 0;
    expiresAfter(srv_->opts.header_timeout);
    parse();
  }

  // Feeds what is buffered to the parser; reads more when it needs more.
  void parse() {
    while (buf_.size() > 0) {
      beast::error_code ec;
      size_t used = 0;
      try {
        used = parser_->put(buf_.data(), ec);
      } catch (const std::exception&) {
        return refuse(in_body_ ? 400 : 431);  // a field too large for the parser's fields
      }
      buf_.consume(used);
      bool more = ec == http::error::need_more;  // what it took still counts
      if (ec == http::error::header_limit) return refuse(431);
      if (ec && !more) return refuse(400);
      if (!in_body_) {
        head_bytes_ += used;
        if (head_bytes_ > kMaxHeader) return refuse(431);  // every byte of the head counts, empty fields too
        if (parser_->is_header_done()) return onHeader();
      } else {
        if (parser_->get().body().size() > limit_) return dispatch(true);
        if (!reserve(parser_->get().body().size())) return refuse(503);
        if (parser_->is_done()) return dispatch(false);
      }
      if (more || used == 0) break;
    }
    // What the parser leaves is an unfinished piece it must see whole: the
    // head, or in a body a chunk line with its extensions, or the trailer.
    if (!in_body_ && head_bytes_ + buf_.size() > kMaxHeader) return refuse(431);
    if (in_body_ && buf_.size() > kMaxChunkLine) return refuse(400);
    readMore();
  }

  void readMore() {
    // The head and the pieces around chunks are bounded in parse; a body
    // is taken out as it comes.
    auto space = buf_.prepare(in_body_ ? 65536 : 16384);
    sock_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buf_.commit(n);
      if (ec) return self->end();  // gone, or the head or body time limit passed
      if (self->in_body_) self->progress(n);
      self->parse();
    });
  }

  // A body must keep a minimum rate: its time limit starts again only once
  // it has sent kMinBodyProgress bytes more, so that a body trickling a byte
  // at a time loses its connection after body_idle like a silent one.
  void progress(size_t n) {
    progress_ += n;
    if (progress_ < kMinBodyProgress) return;
    progress_ = 0;
    expiresAfter(srv_->opts.body_idle);
  }

  // The time limit of what the connection waits for (the head, the body, a
  // refusal's write), as a deadline checked when its timer fires: a timer set
  // once a request would cost the loop a system call each time, so the timer
  // is set again only when the deadline comes sooner than it fires, and when
  // it fires before the deadline it waits on to it. Past the deadline the
  // connection ends, which fails the read or write that waited.
  void expiresAfter(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (timer_armed_ && timer_at_ <= deadline_) return;
    armDeadline();
  }
  void expiresNever() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  void armDeadline() {
    timer_armed_ = true;
    timer_at_ = deadline_;
    deadline_timer_.expires_at(deadline_);  // a wait already set ends with operation_aborted
    deadline_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // set again, or the connection ended
      self->timer_armed_ = false;
      if (self->state_ == State::Done || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() >= self->deadline_) return self->end();
      self->armDeadline();
    });
  }

  void onHeader();
  void startBody() {
    in_body_ = true;
    progress_ = 0;
    expiresAfter(srv_->opts.body_idle);
    parser_->eager(true);
    parse();
  }
  bool reserve(size_t n) {
    if (n <= reserved_) return true;
    // Chunked bodies take their budget in steps.
    size_t want = std::min(limit_, std::max(n, reserved_ + 65536));
    if (!srv_->bodies->Take(want - reserved_)) return false;
    reserved_ = want;
    return true;
  }
  void release() {
    if (reserved_) srv_->bodies->Give(reserved_);
    reserved_ = 0;
  }

  // Answers a request the server cannot take and closes.
  void refuse(int status) {
    state_ = State::Busy;
    release();
    parser_.reset();
    reply_ = plainReply(status);
    expiresAfter(srv_->opts.body_idle);
    asio::async_write(sock_, asio::buffer(reply_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->reply_.clear();
      if (ec) return self->end();
      self->drain();
    });
  }

  void dispatch(bool tooLarge);
  void finish(const std::shared_ptr<class Writer>& w);

  void watch() {
    sock_.async_read_some(asio::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end();
      self->watch();  // bytes after a streamed request are dropped
    });
  }

  // After a reply that ends the connection with a request unread: stop
  // sending and read what the client still sends (up to a bound, each read
  // within the body time limit), so that it gets to read the reply.
  void drain() {
    state_ = State::Reading;  // nothing of it is awaited: Stop ends it
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    expiresAfter(srv_->opts.body_idle);
    sock_.async_read_some(asio::buffer(watch_buf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (64u << 20)) return self->end();
      self->drain();
    });
  }

  void end();

  tcp::socket sock_;
  Server::Impl* srv_;
  size_t loop_;  // the index of its loop
  std::string remote_addr_;
  asio::steady_timer deadline_timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point timer_at_;  // when the timer fires, if armed
  bool timer_armed_ = false;
  beast::basic_flat_buffer<ConnectionAllocator<char>> buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;  // the request being read (its head once the head is in)
  size_t limit_ = 0;
  size_t reserved_ = 0;
  bool in_body_ = false;
  size_t head_bytes_ = 0;  // of the head being read, taken by the parser
  size_t progress_ = 0;    // body bytes since its time limit last started
  State state_ = State::Reading;
  bool keep_alive_ = true;
  bool too_large_ = false;
  bool head_only_ = false;
  bool http10_ = false;
  size_t drained_ = 0;
  // Streamed reply. The queue is shared with the threads that send.
  std::shared_ptr<StreamImpl> stream_obj_;
  mutable std::mutex out_mu_;
  std::vector<std::shared_ptr<const std::string>> pending_;  // under out_mu_
  bool scheduled_ = false;                                   // under out_mu_: a pump will take pending_
  bool end_requested_ = false;                               // under out_mu_
  bool ended_ = false;                                       // under out_mu_
  std::vector<std::function<void()>> drain_fns_;             // under out_mu_
  std::atomic<size_t> buffered_{0};
  std::string head_text_;
  // The write in flight: its pieces, their chunk sizes, the buffers.
  std::vector<std::shared_ptr<const std::string>> inflight_;
  std::vector<std::array<char, 20>> sizes_;
  std::vector<asio::const_buffer> bufs_;
  std::vector<iovec> iov_;
  bool writing_ = false;
  bool end_written_ = false;
  asio::steady_timer hb_;
  std::chrono::milliseconds hb_period_{0};
  std::shared_ptr<const std::string> hb_text_;
  // Plain reply in flight: its head (or all of it) and its body.
  std::string reply_, reply_body_;
  // Last, and never cleared: the pages it spans stay untouched (not
  // resident) until a stream or a drain reads into it.
  char watch_buf_[4096];
};

class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Session> s, base::CancelFunc cancel) : s_(std::move(s)), cancel_(std::move(cancel)) {}

  bool Send(std::string piece) override { return Send(std::make_shared<const std::string>(std::move(piece))); }

  bool Send(std::shared_ptr<const std::string> piece) override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (closed_) return false;
      s = s_;
    }
    if (!piece || piece->empty()) return true;  // an empty chunk would end the body
    return s->enqueue(std::move(piece));
  }

  size_t Buffered() const override {
    std::lock_guard g(mu_);
    return s_ ? s_->buffered() : 0;
  }

  void OnDrain(std::function<void()> fn) override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (ended_) return;
      s = s_;
    }
    s->onDrain(std::move(fn));
  }

  void Close() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      closed_ = true;
      s = s_;
    }
    s->requestEnd();
  }

  void OnClosed(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    if (!ended_) {
      fns_.push_back(std::move(fn));
      return;
    }
    lk.unlock();
    asio::post(ex_, std::move(fn));
  }

  void Heartbeat(std::chrono::milliseconds period, std::string text) override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard g(mu_);
      if (closed_) return;
      s = s_;
    }
    auto shared = std::make_shared<const std::string>(std::move(text));
    asio::dispatch(s->executor(), [s, period, shared]() mutable { s->heartbeat(period, std::move(shared)); });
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
      ex_ = s->executor();
    }
    if (cancel_) cancel_();
    for (auto& fn : fns) asio::post(ex_, std::move(fn));
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Session> s_;  // held while open: the stream keeps its connection
  base::CancelFunc cancel_;
  asio::any_io_executor ex_;  // of the connection, once it has ended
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
    // An HTTP/1.0 client takes the body unframed, up to the connection's end.
    std::string h = head(status, headers_, std::nullopt, !s_->http10(), true);
    // The head goes out from here when the socket takes it at once (nothing
    // else uses the socket while the handler runs): a client that joins does
    // not wait for an I/O thread to get to it.
    ssize_t n = ::send(s_->sock_.native_handle(), h.data(), h.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) h.erase(0, static_cast<size_t>(n));
    asio::dispatch(s_->executor(),
                   [s = s_, st = stream_, h = std::move(h)]() mutable { s->startStream(st, std::move(h)); });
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
    int fd = s_->sock_.release(ec);
    if (ec) return -1;
    hijacked_ = true;
    return fd;
  }

  // Busy: no operation is pending on the socket, which stays open until the handler returns.
  int Socket() override { return stream_ || hijacked_ ? -1 : s_->sock_.native_handle(); }

  void AfterReply(std::function<void()> fn) override { after_.push_back(std::move(fn)); }
  // Runs what waited for the reply to be on its way.
  static void runAfter(std::vector<std::function<void()>>& fns) {
    for (auto& fn : fns) try {
        fn();
      } catch (...) {
      }
    fns.clear();
  }

  std::shared_ptr<Session> s_;
  base::CancelFunc cancel_;
  Headers headers_;
  bool hijacked_ = false;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<StreamImpl> stream_;
  std::vector<std::function<void()>> after_;
};

// The standard's checks of a head the parser took: Host once (and present in
// HTTP/1.1), chunked as the only transfer coding. 0 when it is sound.
int headRefusal(const http::request<http::string_body>& m) {
  size_t hosts = 0;
  std::string codings;
  for (const auto& f : m) {
    if (f.name() == http::field::host) ++hosts;
    if (f.name() == http::field::transfer_encoding) codings += (codings.empty() ? "" : ",") + std::string(f.value());
  }
  if (hosts > 1 || (hosts == 0 && m.version() >= 11)) return 400;
  if (codings.empty()) return 0;
  auto list = base::Split(codings, ",");
  for (auto& c : list) c = std::string(base::TrimSpace(c));
  if (!base::EqualFoldASCII(list.back(), "chunked")) return 400;  // a request body's length must be known
  if (list.size() > 1) return 501;                                // a coding this server does not decode
  return 0;
}

// An absolute-form target ("http://host:port/path?q"): its authority, and
// the target in origin form. False for any other form.
bool absoluteForm(std::string_view target, std::string* authority, std::string* origin) {
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || target.empty() || target.front() == '/') return false;
  std::string_view name = target.substr(0, scheme);
  if (!base::EqualFoldASCII(name, "http") && !base::EqualFoldASCII(name, "https")) return false;
  std::string_view rest = target.substr(scheme + 3);
  size_t end = rest.find_first_of("/?");
  *authority = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  *origin = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return true;
}

void Session::onHeader() {
  state_ = State::Busy;
  auto& m = parser_->get();
  if (int status = headRefusal(m)) return refuse(status);
  req_ = Request();
  Request& r = req_;
  r.method = std::string(m.method_string());
  r.target = std::string(m.target());
  std::string authority, origin;
  // The authority of an absolute target stands for the Host field.
  bool absolute = absoluteForm(r.target, &authority, &origin);
  if (absolute) r.target = origin;
  size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  if (!PercentDecode(r.raw_path, &r.path)) r.path = r.raw_path;
  for (const auto& f : m) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (absolute) r.header.Set("Host", authority);
  if (auto len = parser_->content_length())
    r.content_length = static_cast<int64_t>(*len);
  else
    r.content_length = parser_->chunked() ? -1 : 0;  // no framing: no body
  r.remote_addr = remote_addr_;
  head_only_ = r.method == "HEAD";
  http10_ = m.version() < 11;
  r.http10 = http10_;

  if (parser_->is_done()) return dispatch(false);  // no body
  // The route and the checks on the head decide before any body is read.
  try {
    limit_ = srv_->opts.body_limit ? srv_->opts.body_limit(r) : srv_->opts.max_body;
  } catch (...) {
    limit_ = 0;
  }
  limit_ = std::min(limit_, srv_->opts.max_body);
  // A refused request (limit 0) gets its answer without any of its body read.
  if (auto len = parser_->content_length(); limit_ == 0 || (len && *len > limit_)) return dispatch(true);
  // The budget counts what is held, as it comes: a body declared large but
  // sent slowly holds little of it.
  if (!reserve(1)) return refuse(503);
  if (base::EqualFoldASCII(std::string(m[http::field::expect]), "100-continue")) {
    auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(sock_, asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code ec, size_t) {
      if (ec) return self->end();
      self->startBody();
    });
    return;
  }
  startBody();
}

void Session::dispatch(bool tooLarge) {
  state_ = State::Busy;
  expiresNever();
  release();
  auto& m = parser_->get();
  Request r = std::move(req_);
  r.body = std::move(m.body());
  r.body_too_large = tooLarge;
  keep_alive_ = !tooLarge && m.keep_alive();
  too_large_ = tooLarge;
  parser_.reset();

  if (srv_->opts.quick && srv_->opts.quick(r)) {
    // Here and now, on this connection's loop: no thread to wake, none to wake back.
    auto w = std::make_shared<Writer>(shared_from_this(), nullptr);
    r.ctx = srv_->ctx;
    try {
      srv_->handler(*w, r);
    } catch (...) {
      if (w->Reset()) w->WriteHeader(500);
    }
    auto after = std::move(w->after_);
    finish(w);  // the reply is written here when the socket takes it at once
    Writer::runAfter(after);
    return;
  }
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
    auto after = std::move(w->after_);
    asio::dispatch(self->executor(), [self, w] { self->finish(w); });
    Writer::runAfter(after);
    srv->handlerDone();
  });
}

void Session::finish(const std::shared_ptr<Writer>& w) {
  if (w->stream_) return;  // the stream ends the connection itself
  if (w->hijacked_) {      // the socket belongs to the handler now
    w->s_.reset();
    return end();
  }
  bool close = !keep_alive_ || srv_->stopping;
  int status = w->status_ ? w->status_ : 200;
  reply_ = head(status, w->headers_, w->body_.size(), false, close);
  if (status != 204 && status != 304 && !head_only_) reply_body_ = std::move(w->body_);
  w->s_.reset();
  // Head and body in one write.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(reply_), asio::buffer(reply_body_)};
  asio::async_write(sock_, bufs, [self = shared_from_this(), close](beast::error_code ec, size_t) {
    self->reply_.clear();
    self->reply_body_ = std::string();
    if (!ec && self->too_large_) return self->drain();
    if (ec || close) return self->end();
    self->readHeader();
  });
}

void Session::startStream(std::shared_ptr<StreamImpl> s, std::string headText) {
  if (state_ == State::Done) {
    s->ended();
    return;
  }
  state_ = State::Streaming;
  stream_obj_ = std::move(s);
  head_text_ = std::move(headText);
  if (head_only_) requestEnd();  // the head is the whole reply
  pump();
  if (state_ == State::Streaming) watch();
}

bool Session::enqueue(std::shared_ptr<const std::string> piece) {
  bool post = false;
  {
    std::lock_guard g(out_mu_);
    if (end_requested_ || ended_ || head_only_) return !ended_;
    buffered_ += piece->size();
    pending_.push_back(std::move(piece));
    post = !scheduled_;
    scheduled_ = true;
  }
  if (post) srv_->schedule(shared_from_this(), loop_);
  return true;
}

void Session::requestEnd() {
  bool post = false;
  {
    std::lock_guard g(out_mu_);
    if (end_requested_ || ended_) return;
    end_requested_ = true;
    post = !scheduled_;
    scheduled_ = true;
  }
  if (post) srv_->schedule(shared_from_this(), loop_);
}

void Session::onDrain(std::function<void()> fn) {
  {
    std::lock_guard g(out_mu_);
    if (ended_) return;
    if (buffered_.load() != 0) {
      drain_fns_.push_back(std::move(fn));
      return;
    }
  }
  asio::post(executor(), std::move(fn));
}

// Writes everything queued in one go: the head first, each piece in its
// chunk framing (none for HTTP/1.0), then the end when it was asked for.
// What the socket takes at once is written here and now; only a rest it has
// no room for waits for the loop, as one write operation.
void Session::pump() {
  for (;;) {
    if (writing_ || state_ != State::Streaming || end_written_) return;
    bool last;
    {
      std::lock_guard g(out_mu_);
      scheduled_ = false;
      inflight_.swap(pending_);
      last = end_requested_;
    }
    if (inflight_.empty() && !last && head_text_.empty()) return;
    bool chunked = !http10_;
    size_t bytes = 0;
    sizes_.resize(inflight_.size());
    bufs_.clear();
    bufs_.reserve(inflight_.size() * 3 + 2);
    if (!head_text_.empty()) bufs_.push_back(asio::buffer(head_text_));
    for (size_t i = 0; i < inflight_.size(); ++i) {
      const std::string& p = *inflight_[i];
      bytes += p.size();
      if (chunked) bufs_.push_back(chunkSize(sizes_[i], p.size()));
      bufs_.push_back(asio::buffer(p));
      if (chunked) bufs_.push_back(asio::buffer(kCRLF));
    }
    if (last) {
      end_written_ = true;
      if (chunked && !head_only_) bufs_.push_back(asio::buffer(kLastChunk));
    }
    size_t total = asio::buffer_size(bufs_), sent = 0;
    if (total > 0 && bufs_.size() <= IOV_MAX) {
      iov_.resize(bufs_.size());
      for (size_t i = 0; i < bufs_.size(); ++i) iov_[i] = {const_cast<void*>(bufs_[i].data()), bufs_[i].size()};
      msghdr m{};
      m.msg_iov = iov_.data();
      m.msg_iovlen = iov_.size();
      ssize_t n = ::sendmsg(sock_.native_handle(), &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {  // the client is gone
        wrote(bytes);
        return end();
      }
      sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (sent == total) {
      wrote(bytes);
      if (last) return end();
      continue;
    }
    // The rest once the socket has room.
    size_t skip = sent, first = 0;
    while (skip >= bufs_[first].size()) skip -= bufs_[first++].size();
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(first));
    bufs_.front() += skip;
    writing_ = true;
    asio::async_write(sock_, bufs_, [self = shared_from_this(), last, bytes](beast::error_code ec, size_t) {
      self->writing_ = false;
      self->wrote(bytes);
      if (ec || last) return self->end();
      self->pump();
    });
    return;
  }
}

// A write of bytes of pieces is over: its buffers go, and what waited for
// the stream to drain runs.
void Session::wrote(size_t bytes) {
  head_text_.clear();
  inflight_.clear();
  bufs_.clear();
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard g(out_mu_);
    if (buffered_.fetch_sub(bytes) == bytes) fns.swap(drain_fns_);
  }
  for (auto& fn : fns) asio::post(executor(), std::move(fn));
}

void Session::heartbeat(std::chrono::milliseconds period, std::shared_ptr<const std::string> text) {
  if (state_ != State::Streaming) return;
  hb_period_ = period;
  hb_text_ = std::move(text);
  hb_.expires_after(hb_period_);
  hb_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Streaming) return;
    if (self->buffered_.load() == 0) self->enqueue(self->hb_text_);  // a stream still sending needs no ping
    self->heartbeat(self->hb_period_, self->hb_text_);
  });
}

void Session::end() {
  if (state_ == State::Done) return;
  state_ = State::Done;
  release();
  hb_.cancel();
  beast::error_code ec;
  deadline_timer_.cancel();
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  {
    std::lock_guard g(out_mu_);
    ended_ = true;
    pending_.clear();
    drain_fns_.clear();
  }
  if (stream_obj_) {
    auto s = std::move(stream_obj_);
    s->ended();
  }
  srv_->connectionClosed();  // before the server may see no connection left and end
  std::lock_guard g(srv_->mu);
  srv_->sessions.erase(this);
  srv_->cv.notify_all();
}

}  // namespace

void Server::Impl::schedule(std::shared_ptr<Session> s, size_t loop) {
  ReadyQueue& q = *ready[loop];
  {
    std::lock_guard g(q.mu);
    q.sessions.push_back(std::move(s));
    if (q.posted) return;
    q.posted = true;
  }
  // On the sessions' own loop: each writes all it has in one go.
  asio::post(*loops[loop], [&q] {
    std::vector<std::shared_ptr<Session>> batch;
    {
      std::lock_guard g(q.mu);
      batch.swap(q.sessions);
      q.posted = false;
    }
    for (auto& s : batch) s->pump();
  });
}

void Server::Impl::start(tcp::socket s, size_t loop) {
  beast::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  auto session = std::allocate_shared<Session>(ConnectionAllocator<Session>(), std::move(s), this, loop);
  {
    std::lock_guard g(mu);
    sessions[session.get()] = session;
  }
  asio::dispatch(session->executor(), [session] { session->Start(); });
}

bool Server::Impl::acceptFailed(const beast::error_code& ec) {
  if (stopping || ec == asio::error::operation_aborted) return true;
  if (!noDescriptors(ec)) return false;
  // Out of descriptors: the pending connection stays in the backlog and
  // would fail again at once. Pause, and say so once per spell.
  auto now = std::chrono::steady_clock::now();
  if (!accept_failed_at || now - *accept_failed_at > std::chrono::seconds(10))
    base::LogError("accept failed", {{"err", ec.message()}});
  accept_failed_at = now;
  accept_pause.expires_after(opts.accept_pause);
  accept_pause.async_wait([this](beast::error_code ec) {
    if (!ec && !stopping) accept();
  });
  return true;
}

void Server::Impl::accept() {
  size_t loop = pickLoop();
  acceptor.async_accept(*loops[loop], [this, loop](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (!acceptFailed(ec)) accept();
      return;
    }
    start(std::move(s), loop);
    // Take every connection already waiting before going back to the queue
    // of completions: under load (thousands of streams writing) one accept
    // per turn of that queue would leave a burst of clients waiting.
    for (int i = 0; i < 1024 && !stopping; ++i) {
      size_t at = pickLoop();
      tcp::socket next(*loops[at]);
      acceptor.accept(next, ec);  // non-blocking: would_block when none waits
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) {
        if (acceptFailed(ec)) return;
        break;
      }
      start(std::move(next), at);
    }
    accept();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

base::Result<std::shared_ptr<Server>> Server::Listen(const std::string& addr, Handler handler, ServerOptions opts) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return base::NewError("listen tcp " + addr + ": missing port in address");
  if (opts.io_threads <= 0) opts.io_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  auto impl = std::make_unique<Impl>(opts.io_threads);
  impl->handler = std::move(handler);
  impl->opts = opts;
  impl->bodies = std::make_unique<BodyBudget>(opts.max_pending_bodies);
  impl->pool.idle_life = opts.idle_thread;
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
    tcp::resolver res(*impl->loops[0]);
    auto results = res.resolve(host, port, ec);
    if (ec || results.empty()) return base::NewError("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));
    ep = *results.begin();
  }
  auto& a = impl->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) return base::NewError("listen tcp " + addr + ": " + ec.message());
  impl->port = a.local_endpoint(ec).port();
  impl->loopback = ep.address().is_loopback();
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }
bool Server::Loopback() const { return impl_->loopback; }

base::Error Server::Serve() {
  {
    // Under the lock: a Shutdown from another thread sees every I/O thread or none.
    std::lock_guard g(impl_->mu);
    if (impl_->serving || impl_->shut_down) return nullptr;
    impl_->serving = true;
    impl_->accept();
    for (auto& loop : impl_->loops)
      impl_->io_threads.emplace_back([l = loop.get()] {
        auto guard = asio::make_work_guard(*l);
        for (;;) {
          try {
            l->run();
            return;
          } catch (const std::exception& e) {
            // A loop keeps serving its connections whatever one of them threw.
            base::LogError("http loop", {{"err", e.what()}});
          }
        }
      });
  }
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
  asio::post(*s.loops[0], [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_pause.cancel();
    s.trim_timer.cancel();
  });
  auto stopAll = [&s](bool streams) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard g(s.mu);
      for (auto& [p, w] : s.sessions)
        if (auto sp = w.lock()) live.push_back(sp);
    }
    for (auto& sp : live) sp->Stop(streams);
  };
  // Idle connections end now; busy ones after their reply, and open streams
  // once they have written their last events and their end, within grace.
  stopAll(false);
  {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, grace, [&] { return s.sessions.empty(); });
  }
  s.cancel();  // handlers still running see their context end
  stopAll(true);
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
  for (auto& loop : s.loops) loop->stop();
  std::vector<std::thread> io;
  {
    std::lock_guard g(s.mu);
    io.swap(s.io_threads);
  }
  for (auto& t : io)
    if (t.joinable()) t.join();
  // Connections still open close with the io_context's objects.
  {
    std::lock_guard g(s.mu);
    s.sessions.clear();
  }
  s.down_signal->Fire();
}

}  // namespace pelmora::httpx
