/*
 * Runs the server as a child process with piped standard streams and relays its output.
 * ChildProcess shares a State with two detached threads. A writer drains a byte-limited queue into
 * the child's stdin, and a reader polls stdout and stderr, then waits for, marks and reaps the
 * child and reports its exit. Sidecar holds one ChildProcess at a time, splits its stdout into
 * lines for emitLine and its stderr into logged diagnostics. A per-start token keeps a late exit
 * report of an earlier child from clearing a newer one.
 */
#include "sidecar.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/fd.h"
#include "base/spawn.h"

namespace pelmora::desktop {

struct ChildProcess::State {
  pid_t pid = -1;
  base::Fd in, out, err;  // in: the writer's; out, err: the reader's
  ChildEvents events;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;
  size_t queued = 0;     // bytes in queue and in the write under way
  bool closing = false;  // the handle is gone: close stdin after the queue
  bool broken = false;   // a write failed
  bool exited = false;   // the child has ended (it may not be reaped yet)
};

namespace {

// Once SIGPIPE is ignored, writing to a child whose stdin has closed makes write fail instead of
// ending this process. The signal is set once per process.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Writes one queued chunk fully with the lock released. queued drops only after the whole chunk is
// written, so bytes in flight still count against Write's limit. The loop ends on closing with an
// empty queue, so data queued before CloseInput is still delivered, or after a failed write.
// Either way, stdin is then closed and the child sees end of input.
void writerLoop(std::shared_ptr<ChildProcess::State> s) {
  for (;;) {
    std::string data;
    {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return !s->queue.empty() || s->closing; });
      if (s->queue.empty()) break;
      data = std::move(s->queue.front());
      s->queue.pop_front();
    }
    size_t off = 0;
    auto done = [&] {
      std::lock_guard lk(s->mu);
      s->queued -= data.size();
    };
    while (off < data.size()) {
      ssize_t n = ::write(s->in.get(), data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes written, or any error other than EINTR, marks the pipe broken and drops
      // everything queued. Later Write calls get Broken.
      if (n <= 0) {
        std::lock_guard lk(s->mu);
        s->broken = true;
        s->queue.clear();
        s->queued = 0;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (off == data.size()) done();
    std::lock_guard lk(s->mu);
    if (s->broken) break;
  }
  s->in.reset();
}

// Reads until both stdout and stderr reach end of file or an error, handing each chunk of up to 64
// KiB to its callback on this thread. The chunk view is only valid during that call.
void readerLoop(std::shared_ptr<ChildProcess::State> s) {
  base::Fd* ends[2] = {&s->out, &s->err};
  pollfd fds[2] = {{s->out.get(), POLLIN, 0}, {s->err.get(), POLLIN, 0}};
  int open = 2;
  std::string buf(65536, '\0');
  while (open > 0) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // POLLHUP or POLLERR without data still leads to a read, which returns 0 or fails and closes
      // that end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ends[i]->reset();
        fds[i].fd = -1;
        open--;
        continue;
      }
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      auto& fn = i == 0 ? s->events.onStdout : s->events.onStderr;
      if (fn) fn(chunk);
    }
  }
  // Wait for the end without reaping, mark it, then reap: a kill never hits a
  // recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, s->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(s->mu);
    // Set under the lock that Kill and Signal take, so they stop sending signals before the
    // waitpid below frees the process id.
    s->exited = true;
  }
  int status = 0;
  while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<int> code, sig;
  // code holds the exit status after a normal exit, and sig holds the signal number when a signal
  // ended the child.
  if (WIFEXITED(status)) code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) sig = WTERMSIG(status);
  if (s->events.onExit) s->events.onExit(code, sig);
}

}  // namespace

// State is owned jointly by the handle and both threads, so it lives until the last of them is
// done. SIGPIPE is ignored in this process but set back to default in the child.
base::Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::string& path,
                                                                const std::vector<std::string>& args,
                                                                ChildEvents events) {
  ignoreSigpipe();
  base::SpawnOptions opts;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.in = opts.out = opts.err = base::Stdio::Piped();
  // Nothing else of ours reaches the server, whatever a library left open
  // (close_other_fds), and it writes to a broken pipe as a program expects.
  opts.default_signals = {SIGPIPE};
  auto spawned = base::Spawn(opts);
  if (spawned.err) return base::NewError(base::InnermostText(spawned.err) + " (" + path + ")");
  auto s = std::make_shared<State>();
  s->pid = spawned.value.pid;
  s->in = std::move(spawned.value.in);
  s->out = std::move(spawned.value.out);
  s->err = std::move(spawned.value.err);
  s->events = std::move(events);
  std::thread(writerLoop, s).detach();
  std::thread(readerLoop, s).detach();
  return std::shared_ptr<ChildProcess>(new ChildProcess(s));
}

// Dropping the handle only asks for stdin to close once the queue is written. The child is neither
// killed nor waited for.
ChildProcess::~ChildProcess() {
  std::lock_guard lk(s_->mu);
  s_->closing = true;
  s_->cv.notify_all();
}

ChildProcess::WriteResult ChildProcess::Write(std::string bytes) {
  std::lock_guard lk(s_->mu);
  if (s_->broken) return WriteResult::Broken;
  // The limit counts queued bytes plus the chunk being written. A chunk that would pass
  // kMaxQueuedInput is refused whole, not split.
  if (s_->queued + bytes.size() > kMaxQueuedInput) return WriteResult::Full;
  s_->queued += bytes.size();
  s_->queue.push_back(std::move(bytes));
  s_->cv.notify_all();
  return WriteResult::Queued;
}

void ChildProcess::Kill() {
  std::lock_guard lk(s_->mu);
  // exited is read under the same lock that readerLoop holds to set it, so no signal reaches a
  // reaped id.
  if (!s_->exited) ::kill(s_->pid, SIGKILL);
}

void ChildProcess::Signal(int sig) {
  std::lock_guard lk(s_->mu);
  if (!s_->exited) ::kill(s_->pid, sig);
}

void ChildProcess::CloseInput() {
  std::lock_guard lk(s_->mu);
  s_->closing = true;
  s_->cv.notify_all();
}

// Polls every 10 ms until the reader marks the exit, waitid reports it, or the time limit passes.
bool ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->exited) return true;
      // Not reaped before `exited` is set, so the id is still this child's.
      // Its exit shows here even while its own children hold its output open.
      siginfo_t info{};
      if (::waitid(P_PID, s_->pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s_->pid) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

pid_t ChildProcess::Pid() const { return s_->pid; }

struct Sidecar::Impl {
  Hooks hooks;
  std::mutex mu;
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<void> token;  // identifies the current child to its exit report

  void log(const std::string& text) {
    if (hooks.log)
      hooks.log(text);
    else
      std::cerr << text << std::flush;
  }
  // One standard-error line of the server; blank ones say nothing.
  void diagnostic(std::string_view raw) {
    std::string text = DecodeLossy(raw);
    std::string_view t = TrimWhiteSpaceEnd(text);
    // Trailing whitespace is trimmed, and lines holding only whitespace are dropped.
    if (TrimWhiteSpace(t).empty()) return;
    log("vusk: " + std::string(t) + "\n");
  }
};

Sidecar::Sidecar(Hooks hooks) : impl_(std::make_shared<Impl>()) { impl_->hooks = std::move(hooks); }

Sidecar::~Sidecar() { Kill(); }

base::Error Sidecar::Start(const std::string& path, const std::vector<std::string>& args) {
  // Each start gets a fresh token. The exit report keeps only a weak reference, so once Kill, Stop
  // or a newer Start has reset or replaced impl's token, an older child's report leaves the
  // current child alone.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<void> mine = token;
  // One splitter per stream, held by the callbacks, so a line split across chunks is joined before
  // it is handed on.
  auto out = std::make_shared<LineSplitter>();
  auto err = std::make_shared<LineSplitter>();
  std::weak_ptr<Impl> weak = impl_;
  ChildEvents ev;
  ev.onStdout = [weak, out](std::string_view chunk) {
    // Callbacks reach Impl only through a weak pointer, so output or an exit after the Sidecar is
    // gone is ignored.
    auto impl = weak.lock();
    if (!impl) return;
    out->Feed(chunk, [&](std::string&& raw) {
      if (auto line = AgentLine(std::move(raw)); line && impl->hooks.emitLine) impl->hooks.emitLine(std::move(*line));
    });
  };
  ev.onStderr = [weak, err](std::string_view chunk) {
    auto impl = weak.lock();
    if (!impl) return;
    err->Feed(chunk, [&](std::string_view raw) { impl->diagnostic(raw); });
  };
  // Runs on the reader thread after the child has been reaped.
  ev.onExit = [weak, err, mine](std::optional<int> code, std::optional<int>) {
    auto impl = weak.lock();
    if (!impl) return;
    // A last diagnostic without its line feed is still worth showing.
    impl->diagnostic(err->Pending());
    impl->log("vusk exited: " + ExitCodeText(code) + "\n");
    std::shared_ptr<ChildProcess> old;
    {
      std::lock_guard lk(impl->mu);
      // Forget the child only if it is still the one that ended.
      if (auto t = mine.lock(); t && t == impl->token) {
        old = std::move(impl->child);
        impl->token.reset();
      }
    }
    // Dropped outside the lock. The process is already reaped, so this only frees the handle.
    old.reset();  // released, not killed
    if (impl->hooks.ended) impl->hooks.ended();
  };
  auto child = ChildProcess::Start(path, args, std::move(ev));
  if (!child.ok()) return child.err;
  // A child still held here is replaced, and dropping its handle closes its input without killing
  // it.
  std::lock_guard lk(impl_->mu);
  impl_->child = child.value;
  impl_->token = token;
  return nullptr;
}

std::string Sidecar::Send(std::string_view line) {
  std::lock_guard lk(impl_->mu);
  if (!impl_->child) return kAgentNotRunning;
  // The limit includes the newline appended below.
  if (line.size() + 1 > kMaxLine) return kAgentLineTooLarge;
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  switch (impl_->child->Write(std::move(bytes))) {
    case ChildProcess::WriteResult::Queued: return "";
    case ChildProcess::WriteResult::Full: return kAgentInputFull;
    case ChildProcess::WriteResult::Broken: break;
  }
  // A broken stdin means the child can no longer take input, so it is reported as not running.
  return kAgentNotRunning;
}

void Sidecar::Kill() {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lk(impl_->mu);
    // Taken out under the lock and acted on outside it. Resetting the token makes this child's
    // later exit report change nothing.
    child = std::move(impl_->child);
    impl_->token.reset();
  }
  if (child) child->Kill();
}

void Sidecar::Stop(std::chrono::milliseconds grace) {
  std::shared_ptr<ChildProcess> child;
  {
    std::lock_guard lk(impl_->mu);
    child = std::move(impl_->child);
    impl_->token.reset();
  }
  if (!child) return;
  // Escalates in three steps: end of input, then SIGTERM, then SIGKILL. The first two wait up to
  // grace each.
  child->CloseInput();
  if (child->WaitExit(grace)) return;
  impl_->log("vusk did not end within the grace period after the end of its input: terminating it\n");
  child->Signal(SIGTERM);
  if (child->WaitExit(grace)) return;
  child->Kill();
}

// True from a successful Start until Kill, Stop, or the exit report whose token still matches.
bool Sidecar::Running() {
  std::lock_guard lk(impl_->mu);
  return impl_->child != nullptr;
}

}  // namespace pelmora::desktop
