#include "base/tasks.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/log.h"

namespace pelmora::base {

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  Ctx root;
  CancelFunc cancel;
  bool closed = false;    // Shutdown began: no new tasks
  bool orphaned = false;  // the group object is gone: late threads detach themselves
  uint64_t next = 1;
  struct Task {
    std::string name;
    std::thread thread;
  };
  std::map<uint64_t, Task> running;
  std::vector<std::thread> finished;  // ended, not yet joined

  // Joins the threads of ended tasks; the calling thread's own handle, if
  // there, is detached. Called with l held; releases it while joining.
  void reap(std::unique_lock<std::mutex>& l) {
    while (!finished.empty()) {
      std::vector<std::thread> done;
      done.swap(finished);
      l.unlock();
      for (auto& t : done) {
        if (t.get_id() == std::this_thread::get_id())
          t.detach();
        else
          t.join();
      }
      l.lock();
    }
  }
  // Running tasks other than the calling thread's own.
  size_t others() const {
    size_t n = 0;
    for (const auto& [id, t] : running)
      if (t.thread.get_id() != std::this_thread::get_id()) ++n;
    return n;
  }
};

namespace {
void runTask(const std::string& name, std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& ex) {
    LogError("task", {{"task", name}, {"err", std::string(typeid(ex).name()) + ": " + ex.what()}});
  } catch (...) {
    LogError("task", {{"task", name}, {"err", "exception of unknown type"}});
  }
}
}  // namespace

TaskGroup::TaskGroup() : st_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(Background());
  st_->root = ctx;
  st_->cancel = cancel;
}

TaskGroup::~TaskGroup() {
  st_->cancel();
  std::unique_lock l(st_->mu);
  st_->closed = true;
  st_->cv.wait(l, [&] { return st_->others() == 0; });
  st_->orphaned = true;
  st_->reap(l);
}

const Ctx& TaskGroup::Root() const { return st_->root; }

bool TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  std::unique_lock l(st_->mu);
  st_->reap(l);
  if (st_->closed) return false;
  uint64_t id = st_->next++;
  auto& task = st_->running[id];
  task.name = name;
  try {
    // The thread takes the lock before it ends, so it finds its entry filled in.
    task.thread = std::thread([st = st_, id, name = std::move(name), fn = std::move(fn)]() mutable {
      runTask(name, fn);
      fn = nullptr;  // captures go before the task counts as ended
      std::lock_guard g(st->mu);
      auto it = st->running.find(id);
      if (it != st->running.end()) {
        if (st->orphaned)
          it->second.thread.detach();
        else
          st->finished.push_back(std::move(it->second.thread));
        st->running.erase(it);
      }
      st->cv.notify_all();
    });
  } catch (const std::system_error& ex) {
    st_->running.erase(id);
    LogError("task", {{"task", task.name}, {"err", std::string("start: ") + ex.what()}});
    return false;
  }
  return true;
}

int TaskGroup::Running() const {
  std::lock_guard g(st_->mu);
  return static_cast<int>(st_->running.size());
}

bool TaskGroup::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock l(st_->mu);
  auto idle = [&] { return st_->others() == 0; };
  bool ok = true;
  if (timeout.count() < 0)
    st_->cv.wait(l, idle);
  else
    ok = st_->cv.wait_for(l, timeout, idle);
  st_->reap(l);
  return ok;
}

std::vector<std::string> TaskGroup::Shutdown(std::chrono::nanoseconds grace) {
  {
    std::lock_guard g(st_->mu);
    st_->closed = true;
  }
  st_->cancel();
  std::unique_lock l(st_->mu);
  st_->cv.wait_for(l, grace, [&] { return st_->others() == 0; });
  std::vector<std::string> left;
  for (const auto& [id, t] : st_->running)
    if (t.thread.get_id() != std::this_thread::get_id()) left.push_back(t.name);
  st_->reap(l);
  return left;
}

}  // namespace pelmora::base
