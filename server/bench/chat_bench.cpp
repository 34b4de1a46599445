// Latency of streamed model output against a local fake chat server.
//
//  1. Transport and client: from the server writing a stream line to the HTTP
//     body callback and to the chat client's chunk callback.
//  2. Through the engine and the line protocol, in-process: an engine on the
//     chat client feeds an AppServer that writes to a pipe; for each chunk the
//     time from its arrival at the client (the chunk callback) to its
//     item.delta line coming out of the pipe.
//  3. The vusk program itself (DEEPSEEK_BASE_URL at the fake server): from the
//     server writing a stream line to the item.delta line read from vusk's
//     standard output (this includes the loopback transfer measured in 1).
//  4. Interrupts: cancelling a stalled stream until Stream returns, and
//     turn/interrupt of a turn with a stalled stream until its turn.completed
//     line leaves vusk.
//  5. (chat_bench large) One large answer through vusk: CPU and memory of a
//     finished one; memory while an open one is held, and its interrupt;
//     and the floor under that interrupt, one line of that size read from
//     a pipe.
//
// The fake server puts its write time (steady clock, nanoseconds) into each
// chunk's text, so the reader can match every line to its chunk.
//
//   chat_bench [chunks] [gap_us]     defaults: 10000 chunks, 100 us apart
//
// A turn of more than 8,192 chunks passes the sizes at which a log kept in
// one growing array would be moved; `chat_bench 8300 20000` paces it like a model.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/appserver.h"
#include "agent/deepseek/deepseek.h"
#include "agent/engine.h"
#include "agent/storage/store.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "testing/fake_chat.h"
#include "testing/http_server.h"
#include "testing/proc.h"
#include "testing/process.h"

using namespace pelmora;
using clk = std::chrono::steady_clock;
using base::Json;

namespace {

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count(); }

void spin(std::chrono::microseconds d) {
  auto until = clk::now() + d;
  while (clk::now() < until) {
  }
}

void report(const char* what, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%-58s no samples\n", what);
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("%-58s n=%zu  median=%.1f us  p99=%.1f us  max=%.1f us\n", what, us.size(), at(0.5), at(0.99), us.back());
}

// The fake chat service of this benchmark. A streamed request gets `chunks`
// content lines, `gap` apart, each holding its write time, then a usage line;
// it waits for Go first, so that the reader is ready. With stall set the
// stream stops after one chunk until the client goes away. A non-streamed
// request (the thread's title) gets a short answer.
struct StampServer {
  testing::HttpServer srv;
  int chunks;
  std::chrono::microseconds gap;
  std::atomic<bool> go{false};
  std::atomic<bool> stall{false};
  base::SignalPtr never = base::NewSignal();

  StampServer(int n, std::chrono::microseconds g) : chunks(n), gap(g) {
    srv.Handle("POST", "/chat/completions", [this](const testing::ServerRequest& r, testing::ResponseWriter& w) {
      if (r.body.find("\"stream\":true") == std::string::npos) {
        w.Send(200, R"({"model":"deepseek-flash","choices":[{"message":{"content":"Bench"}}],)"
                    R"("usage":{"prompt_tokens":10,"completion_tokens":1}})");
        return;
      }
      while (!go) std::this_thread::sleep_for(std::chrono::microseconds(200));
      w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
      int n = stall ? 1 : chunks;
      for (int i = 0; i < n; ++i) {
        spin(gap);
        if (!w.Write(line(std::to_string(nowNs())))) return;
      }
      if (stall) {
        w.Stall(never);
        return;
      }
      w.Write("data: {\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":" + std::to_string(n) + "}}\n\n");
      w.Write("data: [DONE]\n\n");
    });
  }
  ~StampServer() {
    never->Fire();
    srv.Close();
  }
  static std::string line(const std::string& text) {
    return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
  }
  std::string URL() const { return srv.URL(); }
};

// Passes chunks on and notes when each text chunk reached the client's callback.
class StampingModel : public agent::Model {
 public:
  explicit StampingModel(std::shared_ptr<agent::Model> inner, size_t n) : inner_(std::move(inner)) { at_.reserve(n); }
  base::Error Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                     const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) override {
    return inner_->Stream(ctx, msgs, specs, [&](const agent::Chunk& c) {
      if (!c.text.empty()) at_.push_back(nowNs());
      return onChunk(c);
    });
  }
  const std::vector<int64_t>& arrivals() const { return at_; }

 private:
  std::shared_ptr<agent::Model> inner_;
  std::vector<int64_t> at_;
};

// The params of an event notification line, or null.
const Json& eventOf(const Json& j) {
  static const Json none;
  if (!j.is_object() || j.value("method", "") != "event") return none;
  auto it = j.find("params");
  return it != j.end() && it->is_object() ? *it : none;
}
std::string typeOf(const Json& j) {
  const Json& p = eventOf(j);
  return p.is_object() ? p.value("type", "") : "";
}
// The "id" of a reply's result, or "".
std::string resultID(const Json& reply) {
  if (!reply.is_object()) return {};
  auto it = reply.find("result");
  return it != reply.end() && it->is_object() ? it->value("id", "") : "";
}
// The text delta of an item.delta event line, or "".
std::string deltaOf(const Json& j) {
  const Json& p = eventOf(j);
  if (!p.is_object() || p.value("type", "") != "item.delta" || p.value("field", "") != "text") return {};
  return p.value("delta", "");
}

// Transport and client: server write to the HTTP body callback, and to the
// chunk callback.
bool transport(int n, std::chrono::microseconds gap) {
  StampServer srv(n, gap);
  srv.go = true;
  {
    base::HttpClient client;
    base::HttpRequest req;
    req.method = "POST";
    req.url = srv.URL() + "/chat/completions";
    req.body = "{\"stream\":true}";
    std::vector<double> us;
    std::string buf;
    auto r = client.Do(base::Background(), req, nullptr, [&](std::string_view piece) {
      int64_t t = nowNs();
      buf.append(piece);
      size_t pos;
      while ((pos = buf.find("\n\n")) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 2);
        auto q = line.find("\"content\":\"");
        if (q != std::string::npos) us.push_back((t - std::stoll(line.substr(q + 11))) / 1000.0);
      }
      return base::Error();
    });
    if (!r.ok()) {
      std::fprintf(stderr, "raw stream failed: %s\n", base::Text(r.err).c_str());
      return false;
    }
    report("server write -> HTTP body callback", us);
  }
  auto m = deepseek::New({.base_url = srv.URL(), .api_key = "k"});
  std::vector<double> us;
  us.reserve(n);
  base::Error err = m->Stream(base::Background(), {{.role = "user", .text = "go"}}, {}, [&](const agent::Chunk& c) {
    int64_t t = nowNs();
    if (!c.text.empty()) us.push_back((t - std::stoll(c.text)) / 1000.0);
    return base::Error();
  });
  if (err) {
    std::fprintf(stderr, "stream failed: %s\n", base::Text(err).c_str());
    return false;
  }
  report("server write -> chunk callback", us);
  return true;
}

// Through the engine, in-process: one turn of n chunks through the engine and
// an AppServer on a pipe.
bool inProcess(int n, std::chrono::microseconds gap) {
  StampServer srv(n, gap);
  auto stamping = std::make_shared<StampingModel>(deepseek::New({.base_url = srv.URL(), .api_key = "k"}), n);
  auto store = agent::NewInMemoryStore();
  agent::Options o;
  o.store = store;
  o.blobs = store;
  o.model = stamping;
  o.target = "local";
  auto ag = agent::New(std::move(o));

  int fds[2];
  if (pipe(fds) != 0) return false;
  auto app = std::make_shared<agent::AppServer>(ag, agent::FdWriter(fds[1]));

  std::vector<int64_t> lineAt, wroteAt;
  lineAt.reserve(n);
  wroteAt.reserve(n);
  std::atomic<bool> completed{false};
  std::string threadID, turnID;
  std::atomic<int> replies{0};
  Json lastReply;
  std::mutex replyMu;
  std::thread reader([&] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t k = read(fds[0], chunk, sizeof chunk);
      if (k <= 0) return;
      int64_t t = nowNs();
      buf.append(chunk, static_cast<size_t>(k));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        Json j = base::Parse(std::string_view(buf).substr(0, pos)).value;
        buf.erase(0, pos + 1);
        if (j.contains("id") && !j.contains("method")) {
          std::lock_guard g(replyMu);
          lastReply = j;
          ++replies;
          continue;
        }
        if (std::string d = deltaOf(j); !d.empty()) {
          lineAt.push_back(t);
          wroteAt.push_back(std::stoll(d));
        } else if (typeOf(j) == "turn.completed") {
          completed = true;
        }
      }
    }
  });
  auto request = [&](const std::string& line) {
    int want = replies + 1;
    app->HandleLine(base::Background(), line);
    while (replies < want) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard g(replyMu);
    return lastReply;
  };
  threadID = resultID(request(R"({"id":1,"method":"thread/start","params":{}})"));
  turnID = resultID(
      request(base::Encode(Json{{"id", 2}, {"method", "turn/start"}, {"params", {{"id", threadID}, {"text", "go"}}}})));
  request(base::Encode(Json{{"id", 3}, {"method", "turn/subscribe"}, {"params", {{"turn_id", turnID}}}}));
  srv.go = true;
  // Long enough for the whole stream at its pace, and a margin.
  auto deadline = clk::now() + std::chrono::seconds(120) + n * gap * 2;
  while (!completed && clk::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  while (ag->tasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto& arrived = stamping->arrivals();
  if (!completed || lineAt.size() != arrived.size() || lineAt.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "in-process turn: %zu lines for %zu chunks (want %d)%s\n", lineAt.size(), arrived.size(), n,
                 completed ? "" : ", no turn.completed");
    return false;
  }
  std::vector<double> engine, whole;
  for (size_t i = 0; i < lineAt.size(); ++i) {
    engine.push_back((lineAt[i] - arrived[i]) / 1000.0);
    whole.push_back((lineAt[i] - wroteAt[i]) / 1000.0);
  }
  report("in-process: chunk at client -> item.delta line out", engine);
  report("in-process: server write -> item.delta line out", whole);
  return true;
}

// A vusk app-server on the fake server, with line helpers.
struct Vusk {
  testing::Child child;
  int next = 1;
  explicit Vusk(const std::string& path, const std::string& url, const std::string& config,
                const std::string& answerCap = "")
      : child(path, {"app-server"},
              {{"DEEPSEEK_API_KEY", "k"},
               {"DEEPSEEK_BASE_URL", url},
               {"PELMORA_REPLAY", ""},
               {"PELMORA_PRICING", ""},
               {"PELMORA_TEST_ANSWER_CAP", answerCap},
               {"XDG_CONFIG_HOME", config},
               {"HOME", config}}) {}
  // Sends a request; returns its reply, handing notifications read meanwhile to onEvent.
  template <typename F>
  Json request(const std::string& method, const Json& params, F&& onEvent) {
    int id = next++;
    child.Write(base::Encode(Json{{"id", id}, {"method", method}, {"params", params}}) + "\n");
    for (;;) {
      auto line = child.ReadLine();
      if (!line) return nullptr;
      Json j = base::Parse(*line).value;
      if (j.contains("method"))
        onEvent(j, nowNs());
      else if (j.value("id", 0) == id)
        return j;
    }
  }
};

std::string vuskPath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto p = self.parent_path() / "vusk";
  return std::filesystem::exists(p) ? p.string() : std::string();
}

// Through the program: one turn of n chunks through vusk.
bool program(const std::string& path, int n, std::chrono::microseconds gap) {
  StampServer srv(n, gap);
  std::string config = (std::filesystem::temp_directory_path() / ("chat-bench-" + std::to_string(getpid()))).string();
  std::vector<double> us;
  us.reserve(n);
  bool completed = false;
  auto onEvent = [&](const Json& j, int64_t t) {
    if (std::string d = deltaOf(j); !d.empty())
      us.push_back((t - std::stoll(d)) / 1000.0);
    else if (typeOf(j) == "turn.completed")
      completed = true;
  };
  {
    Vusk v(path, srv.URL(), config);
    std::string thread = resultID(v.request("thread/start", Json::object(), onEvent));
    std::string turn = resultID(v.request("turn/start", {{"id", thread}, {"text", "go"}}, onEvent));
    v.request("turn/subscribe", {{"turn_id", turn}}, onEvent);
    srv.go = true;
    while (!completed) {
      auto line = v.child.ReadLine(std::chrono::seconds(60));
      if (!line) break;
      onEvent(base::Parse(*line).value, nowNs());
    }
    v.child.CloseStdin();
    v.child.Wait();
  }
  std::filesystem::remove_all(config);
  if (!completed || us.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "vusk turn: %zu delta lines (want %d)%s\n", us.size(), n, completed ? "" : ", no end");
    return false;
  }
  report("vusk: server write -> item.delta line on stdout", us);
  return true;
}

// Interrupt in the client: cancelling the context of a stalled stream until
// Stream returns.
void interruptClient() {
  constexpr int kRounds = 50;
  testing::FakeChat chat;
  for (int i = 0; i < kRounds; ++i) chat.Push(testing::ChatScript().Text("x").Stall());
  auto m = deepseek::New({.base_url = chat.URL(), .api_key = "k"});
  std::vector<double> us;
  for (int i = 0; i < kRounds; ++i) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto started = base::NewSignal();
    clk::time_point cancelledAt;
    std::thread t([&, cancel = cancel] {
      started->Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelledAt = clk::now();
      cancel();
    });
    (void)m->Stream(ctx, {{.role = "user", .text = "go"}}, {}, [&](const agent::Chunk&) {  // ends cancelled
      started->Fire();
      return base::Error();
    });
    auto end = clk::now();
    t.join();
    us.push_back(std::chrono::duration<double, std::micro>(end - cancelledAt).count());
  }
  report("interrupt: cancel of a stalled stream -> Stream returns", us);
}

// Interrupt through the program: turn/interrupt sent to vusk during a stalled
// stream until the turn's turn.completed line is read.
bool interruptProgram(const std::string& path) {
  constexpr int kRounds = 20;
  StampServer srv(1, std::chrono::microseconds(0));
  srv.stall = true;
  srv.go = true;
  std::string config = (std::filesystem::temp_directory_path() / ("chat-bench-i-" + std::to_string(getpid()))).string();
  std::vector<double> us;
  bool ok = true;
  {
    Vusk v(path, srv.URL(), config);
    std::string thread = resultID(v.request("thread/start", Json::object(), [](const Json&, int64_t) {}));
    for (int i = 0; i < kRounds && ok; ++i) {
      bool delta = false, ended = false;
      std::string status;
      int64_t endAt = 0;
      auto onEvent = [&](const Json& j, int64_t t) {
        if (!deltaOf(j).empty()) delta = true;
        if (typeOf(j) == "turn.completed") {
          ended = true;
          endAt = t;
          const Json& p = eventOf(j);
          if (auto it = p.find("turn"); it != p.end() && it->is_object()) status = it->value("status", "");
        }
      };
      std::string turn = resultID(v.request("turn/start", {{"id", thread}, {"text", "go"}}, onEvent));
      v.request("turn/subscribe", {{"turn_id", turn}}, onEvent);
      while (!delta) {
        auto line = v.child.ReadLine(std::chrono::seconds(20));
        if (!line) break;
        onEvent(base::Parse(*line).value, nowNs());
      }
      int64_t sentAt = nowNs();
      v.request("turn/interrupt", {{"turn_id", turn}}, onEvent);
      while (!ended) {
        auto line = v.child.ReadLine(std::chrono::seconds(20));
        if (!line) break;
        onEvent(base::Parse(*line).value, nowNs());
      }
      ok = ended && status == "interrupted";
      if (ok) us.push_back((endAt - sentAt) / 1000.0);
    }
    v.child.CloseStdin();
    v.child.Wait();
  }
  std::filesystem::remove_all(config);
  if (!ok) {
    std::fprintf(stderr, "vusk interrupt: turn did not end interrupted\n");
    return false;
  }
  report("interrupt: vusk turn/interrupt -> turn.completed line", us);
  return true;
}

// One large answer through vusk (1 MB lines from the fake chat service).
// Finished: vusk's CPU for the turn and its peak and settled resident memory.
// Interrupted: its resident memory while the answer is held with the stream
// open, and the time from turn/interrupt to the turn.completed line. The
// answer is followed on the line protocol as a client does, its deltas
// counted and dropped. The cap of one answer is raised past the answer.
bool largeAnswers(const std::string& path, int mb) {
  std::string config = (std::filesystem::temp_directory_path() / ("chat-bench-l-" + std::to_string(getpid()))).string();
  const std::string piece = std::string((1u << 20) - 1, 'x') + "\n";
  const size_t answer = piece.size() * static_cast<size_t>(mb);
  bool ok = true;
  for (bool interrupt : {false, true}) {
    testing::FakeChat chat;
    chat.SetDefaultCompletion("A title");
    testing::ChatScript script;
    for (int i = 0; i < mb; ++i) script.Text(piece);
    if (interrupt)
      script.Stall();
    else
      script.Usage(1000, 20);
    chat.Push(std::move(script));
    Vusk v(path, chat.URL(), config, std::to_string(size_t{1} << 30));  // past the cap of one answer
    size_t seen = 0;
    bool ended = false;
    std::string status;
    int64_t endAt = 0;
    auto onEvent = [&](const Json& j, int64_t t) {
      const Json& p = eventOf(j);
      if (!p.is_object()) return;
      std::string type = p.value("type", "");
      if (type == "item.delta") seen += p.value("delta", "").size();
      if (type == "turn.completed") {
        ended = true;
        endAt = t;
        if (auto it = p.find("turn"); it != p.end() && it->is_object()) status = it->value("status", "");
      }
    };
    auto readUntil = [&](auto&& done) {
      while (!done()) {
        // The item.completed line of the answer is neither held nor parsed,
        // as a client that streams it through: the reader's own cost stays
        // out of the figures (its type is among the first members, before
        // the item). The delta lines are shorter and read whole.
        size_t length = 0;
        auto line = v.child.ReadLineCut(4u << 20, std::chrono::seconds(120), &length);
        if (!line) return false;
        if (length > (4u << 20) &&
            std::string_view(*line).substr(0, 256).find("\"type\":\"item.completed\"") != std::string::npos)
          continue;
        onEvent(base::Parse(*line).value, nowNs());
      }
      return true;
    };
    std::string thread = resultID(v.request("thread/start", Json::object(), onEvent));
    const pid_t pid = v.child.pid();
    const long before = testing::ProcStatus(pid, "VmRSS");
    const auto cpu0 = testing::ProcCPU(pid);
    std::string turn = resultID(v.request("turn/start", {{"id", thread}, {"text", "go"}}, onEvent));
    v.request("turn/subscribe", {{"turn_id", turn}}, onEvent);
    if (!interrupt) {
      ok = readUntil([&] { return ended; }) && status == "completed" && ok;
      const auto cpu1 = testing::ProcCPU(pid);
      const long peak = testing::ProcStatus(pid, "VmHWM");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long at1 = testing::ProcStatus(pid, "VmRSS");
      std::this_thread::sleep_for(std::chrono::seconds(4));  // the turn's last tasks, an idle trim
      const long at5 = testing::ProcStatus(pid, "VmRSS");
      std::printf(
          "large answer (%d MB, finished): vusk CPU %.2f s, %ld page faults; RSS %ld kB before, peak %ld kB (+%ld), "
          "%ld kB 1 s after (+%ld), %ld kB 5 s after (+%ld)\n",
          mb, (cpu1.cpu_ms - cpu0.cpu_ms) / 1000, cpu1.faults - cpu0.faults, before, peak, peak - before, at1,
          at1 - before, at5, at5 - before);
    } else {
      ok = readUntil([&] { return seen >= answer || ended; }) && !ended && ok;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const long held = testing::ProcStatus(pid, "VmRSS");
      int64_t sentAt = nowNs();
      v.request("turn/interrupt", {{"turn_id", turn}}, onEvent);
      ok = readUntil([&] { return ended; }) && status == "interrupted" && ok;
      const long peak = testing::ProcStatus(pid, "VmHWM");
      std::printf(
          "large answer (%d MB, interrupted): RSS %ld kB before, %ld kB while held (+%ld, %.2fx the answer); "
          "turn/interrupt -> turn.completed line %.0f ms; peak %ld kB (+%ld)\n",
          mb, before, held, held - before, (held - before) * 1024.0 / static_cast<double>(answer),
          (endAt - sentAt) / 1e6, peak, peak - before);
      chat.Release();
    }
    v.child.CloseStdin();
    v.child.Wait();
  }
  std::filesystem::remove_all(config);
  if (!ok) std::fprintf(stderr, "large answer: a turn did not end as it should\n");
  return ok;
}

// The floor under the interrupt figure: the time a client needs only to read
// one line of that size from a pipe, written by another process at once,
// read through one reused 1 MiB buffer (as the reader above does) and read
// into one fresh room that holds it (as a client that parses it must).
void pipeFloor(int mb) {
  const size_t n = (size_t{1} << 20) * static_cast<size_t>(mb);
  const std::string line = std::string(n - 1, 'x') + "\n";
  for (bool held : {false, true}) {
    std::vector<double> ms;
    for (int round = 0; round < 3; ++round) {
      int p[2], go[2];
      if (pipe(p) != 0) return;
      if (pipe(go) != 0) return;
      pid_t pid = fork();
      if (pid == 0) {
        close(p[0]);
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);  // the clock starts before the first write, not the fork
        for (size_t off = 0; off < n;) {
          ssize_t w = write(p[1], line.data() + off, n - off);
          if (w <= 0) _exit(1);
          off += static_cast<size_t>(w);
        }
        _exit(0);
      }
      close(p[1]);
      close(go[0]);
      // A fresh room for the whole line: its pages are faulted as it fills.
      std::unique_ptr<char[]> room(new char[held ? n : 0]);
      std::vector<char> buf(held ? 0 : size_t{1} << 20);
      const auto t0 = clk::now();
      if (write(go[1], "g", 1) != 1) return;
      close(go[1]);
      for (size_t got = 0;;) {
        ssize_t r = held ? read(p[0], room.get() + got, n - got) : read(p[0], buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(clk::now() - t0).count());
      close(p[0]);
      waitpid(pid, nullptr, 0);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("pipe floor (%d MB line, %s): %.0f / %.0f / %.0f ms (best / median / worst of 3)\n", mb,
                held ? "held in one fresh room" : "through one 1 MiB buffer", ms[0], ms[1], ms[2]);
  }
}

}  // namespace

// chat_bench [chunks] [gap_us]: the latency and interrupt figures above;
// chat_bench large [MB] [vusk]: the large answer alone, with the vusk program
// named (default: next to this one).
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "large") {
    base::SetLogLevel(base::Level::Error);
    int mb = argc > 2 ? std::atoi(argv[2]) : 100;
    std::string path = argc > 3 ? argv[3] : vuskPath();
    if (path.empty() || mb < 1) return 2;
    bool ok = largeAnswers(path, mb);
    pipeFloor(mb);
    return ok ? 0 : 1;
  }
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto gap = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 100);
  if (n < 1) n = 10000;
  base::SetLogLevel(base::Level::Error);
  std::printf("%d chunks, %lld us apart\n", n, static_cast<long long>(gap.count()));
  bool ok = transport(n, gap);
  ok = inProcess(n, gap) && ok;
  std::string path = vuskPath();
  if (path.empty()) {
    std::printf("vusk: program not found next to this benchmark; skipped\n");
  } else {
    ok = program(path, n, gap) && ok;
  }
  interruptClient();
  if (!path.empty()) ok = interruptProgram(path) && ok;
  return ok ? 0 : 1;
}
