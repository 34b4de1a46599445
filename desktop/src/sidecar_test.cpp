#include "sidecar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/eventually.h"

namespace pelmora::desktop {
namespace {

using namespace std::chrono_literals;

// Records what a Sidecar reports, in order.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "line:...", "log:...", "ended"
  Sidecar::Hooks hooks() {
    return {.emitLine = [this](std::string l) { add("line:" + l); },
            .ended = [this] { add("ended"); },
            .log = [this](const std::string& t) { add("log:" + t); }};
  }
  void add(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits (generously) until pred holds for what was seen.
  template <typename P>
  bool waitFor(P pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return pred(seen); });
  }
  bool waitEnded() {
    return waitFor([](const auto& s) { return !s.empty() && s.back() == "ended"; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& s : seen)
      if (s.rfind("line:", 0) == 0) out.push_back(s.substr(5));
    return out;
  }
};

TEST(Sidecar, RelaysLinesDiagnosticsAndTheExitInOrder) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  ASSERT_EQ(sc.Start("/bin/sh", {"-c",
                                 "printf 'a\\r\\n  \\n{\"x\"'; sleep 0.05; printf ':1}\\n'; "
                                 "printf 'oops \\n' >&2; printf 'tail'; exit 3"}),
            nullptr);
  ASSERT_TRUE(rec.waitEnded());
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"a", "{\"x\":1}"}));  // the unterminated tail is dropped
  std::lock_guard lk(rec.mu);
  auto& s = rec.seen;
  EXPECT_NE(std::find(s.begin(), s.end(), "log:vusk: oops\n"), s.end());
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "log:vusk exited: Some(3)\n");
  EXPECT_FALSE(sc.Running());
  EXPECT_EQ(sc.Send("{}"), kAgentNotRunning);
}

TEST(Sidecar, TerminationComesAfterOutputHeldOpenByTheServersChildren) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  // The server exits at once; its own child writes the last line later.
  ASSERT_EQ(sc.Start("/bin/sh", {"-c", "(sleep 0.3; echo last) & echo first; exit 0"}), nullptr);
  ASSERT_TRUE(rec.waitEnded());
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"first", "last"}));
}

TEST(Sidecar, TalksToTheRealServer) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  ASSERT_EQ(sc.Start(VUSK_BINARY, {"app-server"}), nullptr);
  EXPECT_EQ(sc.Send(R"({"id":1,"method":"thread/list"})"), "");
  EXPECT_EQ(sc.Send(R"({"id":2,"method":"thread/list"})"), "");
  ASSERT_TRUE(rec.waitFor([](const auto& s) {
    return std::count_if(s.begin(), s.end(), [](auto& l) { return l.find("\"id\":2") != std::string::npos; }) > 0;
  }));
  auto lines = rec.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"id\":1"), std::string::npos);  // call order kept
  EXPECT_NE(lines[0].find("threads"), std::string::npos);
  sc.Kill();
  EXPECT_EQ(sc.Send("{}"), kAgentNotRunning);
  ASSERT_TRUE(rec.waitEnded());
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.seen[rec.seen.size() - 2], "log:vusk exited: None\n");  // killed: no exit code
}

TEST(Sidecar, ServerThatStopsReadingNeverBlocksTheCaller) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  ASSERT_EQ(sc.Start("/bin/sleep", {"30"}), nullptr);
  std::string big(64 * 1024, 'x');
  // Far more than a pipe holds: every call still returns at once.
  for (int i = 0; i < 64; i++) ASSERT_EQ(sc.Send(big), "") << i;
  sc.Kill();
  ASSERT_TRUE(rec.waitEnded());
}

TEST(Sidecar, InputWaitingForAServerThatStopsReadingIsBounded) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  ASSERT_EQ(sc.Start("/bin/sleep", {"30"}), nullptr);
  std::string mib(1 << 20, 'x');
  int accepted = 0;
  std::string answer;
  for (int i = 0; i < 200 && (answer = sc.Send(mib)).empty(); i++) accepted++;
  EXPECT_EQ(answer, kAgentInputFull);
  EXPECT_LE(static_cast<size_t>(accepted) * mib.size(), kMaxQueuedInput);
  EXPECT_GE(accepted, 8);
  EXPECT_EQ(sc.Send("{}"), "");  // a small line still fits
  EXPECT_TRUE(sc.Running());
  sc.Kill();
  ASSERT_TRUE(rec.waitEnded());
}

TEST(Sidecar, BlankDiagnosticsAreNotRelayed) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  ASSERT_EQ(sc.Start("/bin/sh", {"-c", "printf '\\n  \\nreal one\\n\\t\\r\\n\\n' >&2; printf ' \\t' >&2"}), nullptr);
  ASSERT_TRUE(rec.waitEnded());
  std::lock_guard lk(rec.mu);
  std::vector<std::string> logs;
  for (auto& s : rec.seen)
    if (s.rfind("log:vusk: ", 0) == 0) logs.push_back(s);
  EXPECT_EQ(logs, std::vector<std::string>{"log:vusk: real one\n"});
}

TEST(Sidecar, AfterAFailedWriteCallsAnswerNotRunning) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  // Closes its input and lives on: writes fail with a broken pipe.
  ASSERT_EQ(sc.Start("/bin/sh", {"-c", "exec 0<&-; exec sleep 30"}), nullptr);
  std::string answer;
  testing::Eventually([&] { return !(answer = sc.Send("line")).empty(); });
  EXPECT_EQ(answer, kAgentNotRunning);
  EXPECT_EQ(sc.Send("again"), kAgentNotRunning);
  sc.Kill();
  ASSERT_TRUE(rec.waitEnded());
}

// Stop closes the server's input first and signals only a server that
// outlives the grace period: the words it leaves show how it ended.
TEST(Sidecar, StopEndsTheInputFirstThenSignals) {
  struct Case {
    const char* name;
    const char* script;
    std::string exit;  // the "vusk exited: ..." line
    bool terminated;   // a SIGTERM was needed
  };
  const Case cases[] = {
      // Ends at the end of its input, as the server does: no signal.
      {"ends at the end of input", "cat >/dev/null; echo bye >&2; exit 0", "vusk exited: Some(0)\n", false},
      // Ignores the end of its input, ends on SIGTERM.
      {"ends on SIGTERM", "trap 'exit 7' TERM; exec 0<&-; while :; do sleep 0.05; done", "vusk exited: Some(7)\n",
       true},
      // Ignores both: killed.
      {"killed", "trap '' TERM; exec 0<&-; while :; do sleep 0.05; done", "vusk exited: None\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Sidecar sc(rec.hooks());
    ASSERT_EQ(sc.Start("/bin/sh", {"-c", c.script}), nullptr);
    EXPECT_EQ(sc.Send("a line"), "");
    sc.Stop(300ms);
    EXPECT_FALSE(sc.Running());
    ASSERT_TRUE(rec.waitEnded());
    std::lock_guard lk(rec.mu);
    auto& s = rec.seen;
    EXPECT_NE(std::find(s.begin(), s.end(), "log:" + c.exit), s.end());
    bool signalled = std::any_of(s.begin(), s.end(),
                                 [](const std::string& l) { return l.find("terminating") != std::string::npos; });
    EXPECT_EQ(signalled, c.terminated);
  }
}

// A line the server would not read is refused with its own text, whatever
// waits to be sent; one that fits goes out.
TEST(Sidecar, LinesOverTheServersLimitAreRefusedAsTooLarge) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  ASSERT_EQ(sc.Start("/bin/sh", {"-c", "cat >/dev/null"}), nullptr);
  const struct {
    size_t size;
    const char* want;
  } cases[] = {{kMaxLine - 1, ""}, {kMaxLine, kAgentLineTooLarge}, {size_t(17) << 20, kAgentLineTooLarge}};
  for (const auto& c : cases) EXPECT_EQ(sc.Send(std::string(c.size, 'x')), c.want) << c.size;
  sc.Stop(5s);
}

TEST(Sidecar, ChildGetsOnlyItsStandardStreams) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  // ls opens the folder itself as descriptor 3; nothing else may be open.
  ASSERT_EQ(sc.Start("/bin/ls", {"/proc/self/fd"}), nullptr);
  ASSERT_TRUE(rec.waitEnded());
  EXPECT_EQ(rec.lines(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(Sidecar, MissingProgramFailsToStart) {
  Recorder rec;
  Sidecar sc(rec.hooks());
  auto err = sc.Start("/nonexistent/vusk", {"app-server"});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(base::Text(err).find("No such file"), std::string::npos) << base::Text(err);
  EXPECT_EQ(sc.Send("{}"), kAgentNotRunning);
  sc.Kill();  // nothing to kill, nothing reported
  EXPECT_TRUE(rec.seen.empty());
}

}  // namespace
}  // namespace pelmora::desktop
