/*
 * Runs a program with its three standard streams piped and reads its output against deadlines.
 * ReadLine, ReadLineCut and ReadAll pull standard output into buf_ through fill, and scanned_
 * marks how far buf_ is known to hold no line feed. Standard error is drained into errbuf_ on
 * every wait, so a child writing much there never blocks on a full pipe. Wait reaps the child once
 * and caches the status; the destructor kills and reaps a child never waited for.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/spawn.h"

extern char** environ;

namespace pelmora::testing {

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  // The current environment is copied minus every variable that env overrides, and env's entries
  // are appended after it, so each name appears once.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  base::SpawnOptions opts;
  opts.argv.push_back(path);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(envs);
  opts.in = opts.out = opts.err = base::Stdio::Piped();
  opts.clear_signal_mask = true;
  opts.close_other_fds = false;
  auto spawned = base::Spawn(opts);
  if (spawned.err) {
    // As a shell reports a program it cannot run: status 127, the reason on standard error.
    errbuf_ = base::Text(spawned.err) + "\n";
    // With output marked closed and the child marked reaped, reads return at once and Wait returns
    // 127 without touching any pid.
    out_closed_ = true;
    reaped_ = true;
    status_ = 127;
    return;
  }
  pid_ = spawned.value.pid;
  in_ = std::move(spawned.value.in);
  out_ = std::move(spawned.value.out);
  err_ = std::move(spawned.value.err);
  // Non-blocking standard error lets drainErr read until nothing is left and then return instead
  // of waiting.
  fcntl(err_.get(), F_SETFL, O_NONBLOCK);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    // A child that was never reaped is killed and reaped here, so none outlives its Child object.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(in_.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Child::CloseStdin() { in_.reset(); }

void Child::drainErr() {
  char b[4096];
  for (;;) {
    ssize_t n = read(err_.get(), b, sizeof b);
    if (n <= 0) return;
    errbuf_.append(b, static_cast<size_t>(n));
  }
}

bool Child::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_closed_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Both pipes are polled so that standard error is drained while waiting for output.
    pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents) drainErr();
    if (p[0].revents) {
      char b[65536];
      ssize_t n = read(out_.get(), b, sizeof b);
      // Zero means end of file, and out_closed_ keeps it that way, so later reads return false at
      // once.
      if (n <= 0) {
        out_closed_ = true;
        return false;
      }
      buf_.append(b, static_cast<size_t>(n));
      return true;
    }
  }
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buf_.find('\n', scanned_);  // a long line is not searched again from its start
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    // Everything up to the buffer's end has now been searched, so the next search covers only new
    // data.
    scanned_ = buf_.size();
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Child::ReadLineCut(size_t keep, std::chrono::milliseconds timeout, size_t* length) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto nl = buf_.find('\n', scanned_);
  // The first phase handles a line feed already buffered or a buffer no longer than keep; a line
  // that ends in reach is cut to min(nl, keep) and *length gets nl.
  if (nl != std::string::npos || buf_.size() <= keep) {
    // Short so far: read as a whole line while it stays short.
    for (;;) {
      if (nl != std::string::npos) {
        if (length) *length = nl;
        std::string line = buf_.substr(0, std::min(nl, keep));
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > keep) break;
      if (!fill(deadline)) return std::nullopt;
      nl = buf_.find('\n', scanned_);
    }
  }
  // Longer than keep, with no line feed yet: the rest goes through one buffer.
  size_t total = buf_.size();
  // Only keep bytes are held, and total counts the rest. With keep 4, buffered "abcdefgh" and a
  // read of "ij\nk", total is 8 and used is 2, so *length is 10, the line is "abcd" and buf_ keeps
  // "k".
  buf_.resize(keep);
  // Later reads go through this one 1 MiB chunk; only the bytes after the line feed are kept.
  std::string chunk(size_t{1} << 20, '\0');
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_closed_) return std::nullopt;
    pollfd p[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    int r = poll(p, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents) drainErr();
    if (!p[0].revents) continue;
    ssize_t n = read(out_.get(), chunk.data(), chunk.size());
    if (n <= 0) {
      out_closed_ = true;
      return std::nullopt;
    }
    const char* end = static_cast<const char*>(std::memchr(chunk.data(), '\n', static_cast<size_t>(n)));
    if (!end) {
      total += static_cast<size_t>(n);
      continue;
    }
    size_t used = static_cast<size_t>(end - chunk.data());
    if (length) *length = total + used;
    std::string line = std::move(buf_);
    buf_.assign(end + 1, static_cast<size_t>(n) - used - 1);
    scanned_ = 0;
    return line;
  }
}

std::string Child::ReadAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string out;
  out.swap(buf_);
  scanned_ = 0;
  return out;
}

std::string Child::Stderr() {
  drainErr();
  return errbuf_;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int WaitExit(pid_t pid, std::chrono::milliseconds timeout, const std::function<void()>& between) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // A signal gives 128 plus its number, so SIGKILL (9) reports 137.
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (between) between();
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  // Draining standard error between looks keeps a child that writes much there from blocking
  // before it exits.
  status_ = WaitExit(pid_, timeout, [this] { drainErr(); });
  reaped_ = true;
  if (status_ >= 0) drainErr();
  return status_;
}

std::string FindVusk(const char* given, const char* built) {
  namespace fs = std::filesystem;
  if (given) return given;
  // An empty or missing built path falls through. If /proc/self/exe cannot be read, the error
  // leaves an empty path, so the result is the bare "vusk".
  if (built && *built && fs::exists(built)) return built;
  std::error_code ec;
  return (fs::read_symlink("/proc/self/exe", ec).parent_path() / "vusk").string();
}

}  // namespace pelmora::testing
