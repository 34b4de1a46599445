// Latency of the chat-completions client against a local fake server:
//  - chunk delivery: from the server writing a stream line to the client's
//    chunk callback (and, for comparison, to the raw HTTP body callback);
//  - interrupt: from cancelling the context of a stalled stream to Stream returning.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "agent/deepseek/deepseek.h"
#include "base/httpclient.h"
#include "testing/fake_chat.h"
#include "testing/http_server.h"

using namespace pelmora;
using clk = std::chrono::steady_clock;

namespace {

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count(); }

void spin(std::chrono::microseconds d) {
  auto until = clk::now() + d;
  while (clk::now() < until) {
  }
}

void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
  std::printf("%-44s n=%zu  median=%.1f us  p99=%.1f us  max=%.1f us\n", what, us.size(), at(0.5), at(0.99), us.back());
}

// A stream of n lines whose content is the send time in nanoseconds.
void streamTimestamps(testing::HttpServer& srv, int n) {
  srv.Handle("POST", "/chat/completions", [n](const testing::ServerRequest&, testing::ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < n; ++i) {
      spin(std::chrono::microseconds(30));
      std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(nowNs()) + "\"}}]}\n\n";
      if (!w.Write(line)) return;
    }
    w.Write("data: [DONE]\n\n");
  });
}

}  // namespace

int main() {
  constexpr int kChunks = 10000;
  testing::HttpServer srv;
  streamTimestamps(srv, kChunks);

  // Raw transport floor: server write to the HTTP client's body callback.
  {
    base::HttpClient client;
    base::HttpRequest req;
    req.Method = "POST";
    req.URL = srv.URL() + "/chat/completions";
    req.Body = "{}";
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
      return 1;
    }
    report("server write -> HTTP body callback", us);
  }

  // Full client: server write to the chunk callback.
  {
    auto m = deepseek::New({.BaseURL = srv.URL(), .APIKey = "k"});
    std::vector<double> us;
    us.reserve(kChunks);
    base::Error err = m->Stream(base::Background(), {{.Role = "user", .Text = "go"}}, {}, [&](const agent::Chunk& c) {
      int64_t t = nowNs();
      if (!c.Text.empty()) us.push_back((t - std::stoll(c.Text)) / 1000.0);
      return base::Error();
    });
    if (err) {
      std::fprintf(stderr, "stream failed: %s\n", base::Text(err).c_str());
      return 1;
    }
    report("server write -> chunk callback", us);
  }

  // Interrupt of a stalled stream.
  {
    constexpr int kRounds = 50;
    testing::FakeChat chat;
    for (int i = 0; i < kRounds; ++i) chat.Push(testing::ChatScript().Text("x").Stall());
    auto m = deepseek::New({.BaseURL = chat.URL(), .APIKey = "k"});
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
      m->Stream(ctx, {{.Role = "user", .Text = "go"}}, {}, [&](const agent::Chunk&) {
        started->Fire();
        return base::Error();
      });
      auto end = clk::now();
      t.join();
      us.push_back(std::chrono::duration<double, std::micro>(end - cancelledAt).count());
    }
    report("interrupt of a stalled stream -> Stream returns", us);
  }
  return 0;
}
