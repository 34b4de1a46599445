// pelmora-fakes: the fake chat, sandbox and hosted services in one process,
// for end-to-end tests of the page and the desktop window against a real vusk.
//
// Prints one JSON line with the services' addresses, then reads commands on
// standard input, one JSON object per line, answering each with one line:
//   {"stream":[step,...], "when":"needle"}   queue one streamed model answer
//   {"status":429, "body":"text"}            queue one refused streamed request
//   {"completion":"text"}                    queue one non-streamed answer
//   {"requests":true}                        count the chat requests so far, with
//                                            the last message text of each streamed one
//   {"hosted":"/v1/path"}                    the bodies the hosted service got there
// Steps: {"reasoning":s} {"text":s} {"call":{"id","name","args"}}
//        {"usage":[prompt,completion]} {"pause_ms":n}
// End of input, SIGINT or SIGTERM stops everything (exit 0).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "base/json.h"
#include "testing/fake_chat.h"
#include "testing/fake_hosted.h"
#include "testing/fake_sandbox.h"

using pelmora::base::Json;
namespace t = pelmora::testing;

namespace {

int stopPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  (void)!write(stopPipe[1], &c, 1);
}

std::string reply(bool ok, const std::string& error = "", Json extra = Json::object()) {
  extra["ok"] = ok;
  if (!ok) extra["error"] = error;
  return extra.dump();
}

// Builds one streamed answer from its steps; the error text is empty on success.
std::string buildStream(const Json& steps, t::ChatScript& s) {
  if (!steps.is_array()) return "stream must be an array of steps";
  for (const Json& st : steps) {
    if (!st.is_object()) return "a step must be an object";
    if (auto it = st.find("reasoning"); it != st.end() && it->is_string()) {
      s.Reasoning(it->get<std::string>());
    } else if (auto it = st.find("text"); it != st.end() && it->is_string()) {
      s.Text(it->get<std::string>());
    } else if (auto it = st.find("call"); it != st.end() && it->is_object()) {
      const Json& c = *it;
      if (!c.contains("name") || !c["name"].is_string()) return "a call needs a name";
      std::string id = c.value("id", std::string("call_1"));
      s.Call(0, id, c["name"].get<std::string>(), c.value("args", Json::object()));
    } else if (auto it = st.find("usage"); it != st.end() && it->is_array() && it->size() == 2 &&
                                           (*it)[0].is_number_integer() && (*it)[1].is_number_integer()) {
      s.Usage((*it)[0].get<int64_t>(), (*it)[1].get<int64_t>());
    } else if (auto it = st.find("pause_ms"); it != st.end() && it->is_number_integer()) {
      s.Pause(std::chrono::milliseconds(it->get<int64_t>()));
    } else {
      return "unknown step: " + st.dump();
    }
  }
  return "";
}

std::string handle(const std::string& line, t::FakeChat& chat, const t::FakeHosted& hosted) {
  auto parsed = pelmora::base::Parse(line);
  if (!parsed.ok() || !parsed.value.is_object()) return reply(false, "a command is one JSON object");
  const Json& cmd = parsed.value;
  if (auto it = cmd.find("stream"); it != cmd.end()) {
    t::ChatScript s;
    std::string err = buildStream(*it, s);
    if (!err.empty()) return reply(false, err);
    if (auto w = cmd.find("when"); w != cmd.end() && w->is_string()) s.When(w->get<std::string>());
    chat.Push(std::move(s));
    return reply(true);
  }
  if (auto it = cmd.find("status"); it != cmd.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 400 || it->get<int64_t>() > 599)
      return reply(false, "status must be an error status (400 to 599)");
    auto body = cmd.find("body");
    if (body != cmd.end() && !body->is_string()) return reply(false, "body must be a string");
    chat.Push(t::ChatScript::Status(it->get<int>(), body != cmd.end() ? body->get<std::string>() : ""));
    return reply(true);
  }
  if (auto it = cmd.find("completion"); it != cmd.end() && it->is_string()) {
    chat.PushCompletion(t::ChatScript::Completion(it->get<std::string>()));
    return reply(true);
  }
  if (cmd.contains("requests")) {
    Json texts = Json::array();
    auto reqs = chat.Requests();
    for (const auto& r : reqs)
      if (r.streamed) texts.push_back(r.LastText());
    return reply(true, "", {{"count", reqs.size()}, {"texts", texts}});
  }
  if (auto it = cmd.find("hosted"); it != cmd.end() && it->is_string()) {
    Json bodies = Json::array();
    for (const auto& r : hosted.RequestsTo(it->get<std::string>())) {
      auto body = pelmora::base::Parse(r.body);
      bodies.push_back(body.ok() ? body.value : Json(r.body));
    }
    return reply(true, "", {{"bodies", bodies}});
  }
  return reply(false, "unknown command");
}

}  // namespace

int main() {
  if (pipe(stopPipe) != 0) return 1;
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  t::FakeChat chat;
  chat.SetDefaultCompletion("Chat");
  chat.SetDefaultStream(t::ChatScript().Text("Done.").Usage(100, 5));
  t::FakeSandbox sandbox;
  t::FakeHosted hosted;
  hosted.ProxyChat(chat.URL());

  Json ready = {{"chat", chat.URL()},
                {"sandbox", sandbox.URL()},
                {"sandbox_token", sandbox.Token()},
                {"sandbox_root", sandbox.Root()},
                {"hosted", hosted.URL()},
                {"code", "123456"}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    ssize_t n = read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::printf("%s\n", handle(line, chat, hosted).c_str());
      std::fflush(stdout);
    }
  }
  chat.Release();
  return 0;
}
