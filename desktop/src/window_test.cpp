// The real window under an Xvfb of its own, with a real vusk beside the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "sidecar.h"
#include "test_keys.h"
#include "testing/fake_chat.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "window_cursor.h"
#include "window_harness.h"

namespace pelmora::desktop {
namespace {

using base::Json;
using harness::Desktop;
using namespace std::chrono_literals;

harness::Xvfb* xvfb = nullptr;

// One display for the test program, ended with it.
struct DisplayEnv : ::testing::Environment {
  void SetUp() override { xvfb = new harness::Xvfb; }
  void TearDown() override {
    delete xvfb;
    xvfb = nullptr;
  }
};
[[maybe_unused]] auto* const kDisplayEnv = ::testing::AddGlobalTestEnvironment(new DisplayEnv);

harness::Xvfb& display() { return *xvfb; }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(display().Display().empty()) << "Xvfb did not start"; }
  std::unique_ptr<Desktop> start(std::map<std::string, std::string> env = {},
                                 const std::string& binary = DESKTOP_TEST_BINARY) {
    auto d = std::make_unique<Desktop>(binary, display().Display(), std::move(env));
    return d;
  }
  std::string run(const std::string& cmd) { return harness::RunOnDisplay(display().Display(), cmd); }
};

// A window manager of its own for one test: openbox, started on a root
// window without the active window that the window manager of an earlier
// test left there (a new program's first window may get the same id).
class WindowManager {
 public:
  explicit WindowManager(const std::string& display)
      : wm_("/bin/sh", {"-c", "/usr/bin/xprop -root -remove _NET_ACTIVE_WINDOW; exec /usr/bin/openbox --sm-disable"},
            {{"DISPLAY", display}}) {}

 private:
  testing::Child wm_;
};

template <typename F>
bool eventually(F f, std::chrono::seconds limit = pelmora::testing::kPatience) {
  return pelmora::testing::Eventually(f, limit);
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Page script: sends one line and waits for the reply with the given id.
std::string sendAndAwait(const std::string& line, int id) {
  return "const d = window.pelmoraDesktop;\n"
         "await d.invoke('agent_send', {line: " +
         Json(line).dump() +
         "});\n"
         "for (;;) {\n"
         "  const hit = window.received.find(l => JSON.parse(l).id === " +
         std::to_string(id) +
         ");\n"
         "  if (hit) return hit;\n"
         "  await new Promise(r => setTimeout(r, 10));\n"
         "}";
}

TEST_F(WindowTest, OpensHiddenAndThePageShowsIt) {
  auto d = start({{"PELMORA_TEST_START_PAGE", "hidden.html"}});
  auto loaded = d->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["uri"], "pelmora://localhost/hidden.html");
  EXPECT_EQ(d->Window()["visible"], false);
  EXPECT_EQ(d->Eval("return typeof window.pelmoraDesktop.invoke"), "function");
  EXPECT_EQ(d->Eval("return await window.pelmoraDesktop.invoke('desktop:show')"), nullptr);
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json w = d->Window();
  EXPECT_EQ(w["visible"], true);
  EXPECT_EQ(w["running"], true);
  EXPECT_EQ(d->Eval("return await window.pelmoraDesktop.invoke('desktop:version')"), "0.3.2");
  EXPECT_EQ(d->Eval("return await window.pelmoraDesktop.invoke('no_such_command').catch(e => 'rejected: ' + e)"),
            "rejected: command no_such_command not found");
  EXPECT_EQ(d->Eval("return await window.pelmoraDesktop.invoke('agent_send', {line: 5}).catch(e => 'rejected: ' + e)"),
            "rejected: invalid args `line` for command `agent_send`: expected a string");
  // The bridge object cannot be replaced by the page.
  EXPECT_EQ(d->Eval("try { window.pelmoraDesktop = 1; } catch (e) {} return typeof window.pelmoraDesktop"), "object");
}

// The front end preloads its first chunks beside its entry and imports them
// once its document has loaded: each is read from the app's files once.
TEST_F(WindowTest, APreloadedChunkIsServedOnce) {
  auto d = start({{"PELMORA_TEST_START_PAGE", "preload.html"}});
  ASSERT_TRUE(eventually([&] { return d->Eval("return window.chunk ?? null") == "chunk"; }));
  // The import has finished, so every request for the chunk has been
  // reported before the answer above.
  std::map<std::string, int> served;
  while (auto e = d->WaitEvent("served", std::chrono::milliseconds(0))) served[e->value("path", "")]++;
  EXPECT_EQ(served["/preload.html"], 1);
  EXPECT_EQ(served["/chunk.js"], 1);
}

TEST_F(WindowTest, PageTalksToTheRealServer) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json line = d->Eval(sendAndAwait(R"({"id":7,"method":"thread/list"})", 7));
  ASSERT_TRUE(line.is_string()) << line.dump();
  Json reply = Json::parse(line.get<std::string>());
  EXPECT_EQ(reply["result"]["threads"], Json::array());
  // Local storage works on the app's own origin (preferences and zoom live there).
  EXPECT_EQ(d->Eval("localStorage.setItem('pm_zoom', '1.1'); return localStorage.getItem('pm_zoom')"), "1.1");
  EXPECT_EQ(d->Eval("await window.pelmoraDesktop.invoke('desktop:set_zoom', {factor: 1.25}); return 1"), 1);
}

TEST_F(WindowTest, LineSplitAcrossWritesArrivesOnce) {
  testing::TempDir dir("pelmora-split");
  // A stand-in server beside a copy of the shell: it answers each line in
  // three separate writes and ends after the first.
  std::string copy = dir.path + "/pelmora-desktop-test";
  ASSERT_EQ(std::system(("cp '" + std::string(DESKTOP_TEST_BINARY) + "' '" + copy + "'").c_str()), 0);
  testing::Spit(dir.path + "/vusk",
                "#!/bin/sh\n"
                "echo starting >&2\n"
                "IFS= read -r line\n"
                "printf '{\"echo\":'; sleep 0.1; printf '%s' \"$line\"; sleep 0.1; printf '}\\n'\n"
                "exit 4\n");
  ASSERT_EQ(::chmod((dir.path + "/vusk").c_str(), 0755), 0);
  auto d = start({}, copy);
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json got = d->Eval(
      "await window.pelmoraDesktop.invoke('agent_send', {line: '\"hello\"'});\n"
      "while (!window.ended) await new Promise(r => setTimeout(r, 10));\n"
      "return window.received;");
  EXPECT_EQ(got, Json::array({"{\"echo\":\"hello\"}"}));
  EXPECT_EQ(
      d->Eval("return await window.pelmoraDesktop.invoke('agent_send', {line: '{}'}).catch(e => 'rejected: ' + e)"),
      "rejected: agent is not running");
  d->CloseInput();
  EXPECT_EQ(d->Wait(), 0);
  std::string err = d->Stderr();
  EXPECT_NE(err.find("vusk: starting\n"), std::string::npos) << err;
  EXPECT_NE(err.find("vusk exited: Some(4)\n"), std::string::npos) << err;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) out += hex[c >> 4], out += hex[c & 15];
  return out;
}

// Every server line reaches the page as the very string it was, in order:
// lines the server writes in one go (so many to a call into the page),
// large ones, and every character JavaScript source would have to escape.
TEST_F(WindowTest, ServerLinesReachThePageExactly) {
  struct Case {
    const char* name;
    std::string written;  // the server's bytes, without the line feed
    std::string page;     // the string the page gets (UTF-8); empty: none
  };
  std::string big = "{\"id\":1,\"text\":\"";
  while (big.size() < (size_t(8) << 20))
    big += "a\\\"q\\\\b\\u0000 \xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x98\x80 </script> ";
  big += "\"}";
  std::vector<Case> cases = {
      {"plain JSON", R"({"id":2,"result":{"threads":[]}})", R"({"id":2,"result":{"threads":[]}})"},
      {"quotes and backslashes", R"({"s":"a\"b\\c'd`e${f}"})", R"({"s":"a\"b\\c'd`e${f}"})"},
      {"line and paragraph separators", "{\"s\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}",
       "{\"s\":\"x\xE2\x80\xA8y\xE2\x80\xA9z\"}"},
      {"escaped NUL and lone surrogate", R"({"s":"a\u0000b\ud800"})", R"({"s":"a\u0000b\ud800"})"},
      {"outside the BMP", "{\"s\":\"\xF0\x9F\x98\x80\xF0\x9D\x84\x9E\"}",
       "{\"s\":\"\xF0\x9F\x98\x80\xF0\x9D\x84\x9E\"}"},
      {"not JSON", "plain text </script><!-- \" ' \\", "plain text </script><!-- \" ' \\"},
      {"a NUL byte", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"invalid UTF-8", "\xFF\xFE{\"a\":1}\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD{\"a\":1}\xEF\xBF\xBD"},
      {"white space around", " \t{\"a\":1}\xE3\x80\x80\r", "{\"a\":1}"},
      {"blank", " \t", ""},
      {"8 MiB", big, big},
  };
  for (int i = 0; i < 600; i++) {  // more lines than one call carries
    std::string l = "{\"n\":" + std::to_string(i) + "}";
    cases.push_back({"numbered", l, l});
  }
  testing::TempDir dir("pelmora-lines");
  std::string copy = dir.path + "/pelmora-desktop-test";
  ASSERT_EQ(std::system(("cp '" + std::string(DESKTOP_TEST_BINARY) + "' '" + copy + "'").c_str()), 0);
  std::string written;
  for (const auto& c : cases) written += c.written + "\n";
  testing::Spit(dir.path + "/lines", written);
  // A stand-in server: all its lines at once when asked, then it waits.
  testing::Spit(dir.path + "/vusk",
                "#!/bin/sh\n"
                "IFS= read -r line\n"
                "cat \"$(dirname \"$0\")/lines\"\n"
                "read -r line\n");
  ASSERT_EQ(::chmod((dir.path + "/vusk").c_str(), 0755), 0);
  std::vector<const Case*> expected;
  for (const auto& c : cases)
    if (!c.page.empty()) expected.push_back(&c);

  auto d = start({}, copy);
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json got = d->Eval(
      "await window.pelmoraDesktop.invoke('agent_send', {line: 'go'});\n"
      "while (window.received.length < " +
      std::to_string(expected.size()) +
      ") await new Promise(r => setTimeout(r, 10));\n"
      "await new Promise(r => setTimeout(r, 200));  // nothing more comes\n"
      "const out = [];\n"
      "for (const l of window.received) {\n"
      "  const bytes = new TextEncoder().encode(l);\n"
      "  const h = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));\n"
      "  out.push({type: typeof l, bytes: bytes.length,\n"
      "    sha: Array.from(h, b => b.toString(16).padStart(2, '0')).join(''),\n"
      "    text: l.length <= 200 ? l : null});\n"
      "}\n"
      "return out;");
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    const Case& c = *expected[i];
    const Json& g = got[i];
    EXPECT_EQ(g["type"], "string") << c.name;
    EXPECT_EQ(g["bytes"], c.page.size()) << c.name << " (line " << i << ")";
    EXPECT_EQ(g["sha"], sha256Hex(c.page)) << c.name << " (line " << i << "): " << g["text"].dump();
  }
}

TEST_F(WindowTest, AfterTheServerIsKilledSendAnswersNotRunning) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  pid_t server = -1;
  ASSERT_TRUE(eventually([&] { return (server = d->ServerPid()) > 0; }));
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  Json answer = d->Eval(
      "while (!window.ended) await new Promise(r => setTimeout(r, 10));\n"
      "return await window.pelmoraDesktop.invoke('agent_send', {line: '{\"id\":1,\"method\":\"thread/list\"}'})"
      ".catch(e => 'rejected: ' + e);");
  EXPECT_EQ(answer, "rejected: agent is not running");
  EXPECT_EQ(d->Window()["running"], false);
  EXPECT_TRUE(eventually([&] { return d->Stderr().find("vusk exited: None\n") != std::string::npos; }));
}

// Lines the server would not read are refused at once as too large (not as
// a server that stopped reading), and the server goes on answering.
TEST_F(WindowTest, OverlongLinesAreRefusedAsTooLarge) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  for (int mib : {5, 17}) {
    Json answer = d->Eval(
        "return await window.pelmoraDesktop.invoke('agent_send', {line: '{\"id\":7,\"pad\":\"' + "
        "'x'.repeat(" +
        std::to_string(mib) + " << 20) + '\"}'}).then(() => 'sent', e => 'rejected: ' + e);");
    EXPECT_EQ(answer, std::string("rejected: ") + kAgentLineTooLarge) << mib << " MiB";
  }
  EXPECT_TRUE(d->Eval(sendAndAwait(R"({"id":8,"method":"thread/list"})", 8)).is_string());
}

// With no handler registered for an address, it goes to xdg-open; when that
// cannot open it either, the command fails and the page hears of it.
TEST_F(WindowTest, LinksFallBackToXdgOpenAndFailuresReachThePage) {
  testing::TempDir dir("pelmora-opener");
  std::string record = dir.path + "/opened";
  struct Case {
    const char* name;
    const char* script;  // the xdg-open on the path
    const char* answer;
  } cases[] = {
      {"xdg-open opens it", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '@REC@'\n", "opened"},
      {"nothing opens it", "#!/bin/sh\nexit 3\n",
       "rejected: nothing on this computer can open https://example.invalid/page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = c.script;
    if (auto at = script.find("@REC@"); at != std::string::npos) script.replace(at, 5, record);
    {
      std::ofstream f(dir.path + "/xdg-open");
      f << script;
    }
    ASSERT_EQ(::chmod((dir.path + "/xdg-open").c_str(), 0755), 0);
    std::remove(record.c_str());
    // No desktop handlers anywhere: the desktop has nothing registered.
    auto d = start({{"PELMORA_TEST_SYSTEM_OPENER", "1"},
                    {"PATH", dir.path + ":/usr/bin:/bin"},
                    {"XDG_DATA_DIRS", dir.path + "/none"},
                    {"XDG_DATA_HOME", dir.path + "/none"},
                    {"XDG_CONFIG_DIRS", dir.path + "/none"},
                    {"XDG_CURRENT_DESKTOP", ""}});
    ASSERT_TRUE(d->WaitEvent("shown"));
    Json answer = d->Eval(
        "window.failed = []; window.pelmoraDesktop.listen('open-url-failed', p => window.failed.push(p.message));"
        "return await window.pelmoraDesktop.invoke('desktop:open_url', {url: 'https://example.invalid/page'})"
        ".then(() => 'opened', e => 'rejected: ' + e);");
    EXPECT_EQ(answer, c.answer) << d->Stderr();
    if (std::string(c.answer) == "opened") {
      EXPECT_EQ(testing::Slurp(record), "https://example.invalid/page\n");
    } else {
      EXPECT_TRUE(eventually([&] { return d->Eval("return window.failed.length") == 1; }));
      EXPECT_EQ(d->Eval("return window.failed[0]"), "nothing on this computer can open https://example.invalid/page");
    }
  }
}

TEST_F(WindowTest, FrameOfAnotherOriginCannotCallTheBridge) {
  std::mutex mu;
  std::condition_variable cv;
  std::string report;
  testing::HttpServer srv;  // after what its handlers use: stopped before they go
  srv.Handle("GET", "/frame.html", [](const testing::ServerRequest&, testing::ResponseWriter& w) {
    w.Send(200, R"(<!doctype html><script>
var r = {bridge: typeof window.pelmoraDesktop};
try { r.top = typeof window.top.pelmoraDesktop; } catch (e) { r.top = "blocked"; }
var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pelmora;
function done() { fetch("/report?" + encodeURIComponent(JSON.stringify(r))); }
if (!mh) { r.reply = "no handler"; done(); }
else mh.postMessage({t: "guess", c: "agent_send", a: {line: '{"id":99,"method":"thread/list"}'}})
  .then(function (v) { r.reply = v; done(); }, function (e) { r.reply = "rejected"; done(); });
</script>)",
           "text/html");
  });
  srv.Handle("GET", "/report", [&](const testing::ServerRequest& req, testing::ResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      report = req.target.substr(req.target.find('?') + 1);
    }
    cv.notify_all();
    w.Send(200, "{}");
  });

  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  d->Eval("const f = document.createElement('iframe'); f.src = " + Json(srv.URL() + "/frame.html").dump() +
          "; document.body.appendChild(f); return 1;");
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return !report.empty(); }));
  std::string decoded;
  for (size_t i = 0; i < report.size(); i++) {
    if (report[i] == '%' && i + 2 < report.size()) {
      decoded.push_back(static_cast<char>(std::stoi(report.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      decoded.push_back(report[i]);
    }
  }
  lk.unlock();
  Json r = Json::parse(decoded);
  EXPECT_EQ(r["bridge"], "undefined");
  EXPECT_EQ(r["top"], "blocked");
  ASSERT_TRUE(r["reply"].is_string()) << r.dump();  // the bridge's raw answer, JSON text
  Json reply = Json::parse(r["reply"].get<std::string>());
  EXPECT_EQ(reply["ok"], false) << r.dump();
  EXPECT_EQ(reply["error"], "not allowed") << r.dump();
  // The log says where the message came from, in words that read.
  EXPECT_NE(d->Stderr().find("refused a bridge message without the page's key in pelmora://localhost/"),
            std::string::npos)
      << d->Stderr();
  // The server never saw the frame's line: our own later request is answered
  // and nothing answered id 99 before it.
  Json own = d->Eval(sendAndAwait(R"({"id":100,"method":"thread/list"})", 100));
  ASSERT_TRUE(own.is_string());
  EXPECT_EQ(d->Eval("return window.received.filter(l => JSON.parse(l).id === 99).length"), 0);
}

TEST_F(WindowTest, OutsideLinksGoToTheOpenerAndNothingNavigatesAway) {
  testing::HttpServer srv;  // the page must not reach it
  srv.HandleAll([](const testing::ServerRequest&, testing::ResponseWriter& w) { w.Send(200, "{}"); });
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json w = d->Window();
  harness::Geometry win = harness::WindowGeometry(display().Display(), w["xid"].get<unsigned long>());
  ASSERT_GT(win.w, 0) << "xdotool does not know the window";
  int wx = win.x, wy = win.y;
  Json rect = d->Eval("const r = document.getElementById('ext').getBoundingClientRect(); return [r.x, r.y];");
  int x = wx + static_cast<int>(rect[0].get<double>()) + 5, y = wy + static_cast<int>(rect[1].get<double>()) + 5;
  run("xdotool " + harness::PointerTo(display().Display(), x, y) + " click 1");
  auto opened = d->WaitEvent("open-url");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["url"], "https://127.0.0.1:9/outside");
  EXPECT_EQ(d->Eval("return location.href"), "pelmora://localhost/index.html");

  // A scripted navigation of the main frame away from the app is refused
  // and handed to the opener; so is the address of a dropped file.
  d->Eval("window.marker = 1; location.href = " + Json(srv.URL() + "/elsewhere").dump() + "; return 1;");
  auto away = d->WaitEvent("open-url");
  ASSERT_TRUE(away);
  EXPECT_EQ((*away)["url"], srv.URL() + "/elsewhere");
  d->Eval("location.href = 'file:///etc/hostname'; return 1;");
  EXPECT_EQ(d->Eval("return [window.marker, location.href]"), Json::array({1, "pelmora://localhost/index.html"}));
  // The page's own opener calls take only the four kinds of address.
  EXPECT_EQ(d->Eval("return await window.pelmoraDesktop.invoke('desktop:open_url', {url: 'file:///etc/passwd'})"
                    ".catch(e => 'rejected')"),
            "rejected");
  // The security policy keeps the page off the network.
  EXPECT_EQ(d->Eval("try { await fetch(" + Json(srv.URL() + "/x").dump() +
                    "); return 'fetched'; }"
                    " catch (e) { return 'blocked'; }"),
            "blocked");
  for (const auto& req : srv.Requests()) EXPECT_EQ(req.path, "/elsewhere");
}

// Every way a page or a frame in it might send the window somewhere else:
// the app's page and its title bar stay, outside addresses reach the opener
// and nothing is ever requested from them.
TEST_F(WindowTest, NoNavigationReplacesTheApp) {
  testing::HttpServer outside;  // must never see a request
  outside.HandleAll(
      [](const testing::ServerRequest&, testing::ResponseWriter& w) { w.Send(200, "<p>outside</p>", "text/html"); });
  std::string out = outside.URL();
  std::atomic<int> frameLoads{0};
  testing::HttpServer preview;  // a local server shown in a frame, as the preview panel does
  preview.Handle("GET", "/frame.html", [&](const testing::ServerRequest&, testing::ResponseWriter& w) {
    w.Send(200,
           "<!doctype html><body style='margin:0;background:#fff'>"
           "<a id=top target=_top href='" +
               out +
               "/top' style='display:block;height:60px;font-size:40px'>TOP</a>"
               "<a id=parent target=_parent href='" +
               out +
               "/parent' style='display:block;height:60px;font-size:40px'>PARENT</a>"
               "<button id=script style='display:block;height:60px;font-size:30px' "
               "onclick=\"top.location.href='" +
               out + "/script'\">SCRIPT</button></body>",
           "text/html");
    frameLoads++;
  });
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json w = d->Window();
  harness::Geometry win = harness::WindowGeometry(display().Display(), w["xid"].get<unsigned long>());
  ASSERT_GT(win.w, 0) << "xdotool does not know the window";
  int wx = win.x, wy = win.y;
  auto click = [&](int x, int y, const std::string& how) {
    run("xdotool " + harness::PointerTo(display().Display(), wx + x, wy + y) + " " + how);
  };
  const std::string stays =
      "return [window.marker, location.href, !!document.querySelector('header.bar'), typeof window.pelmoraDesktop]";
  const Json stayed = Json::array({7, "pelmora://localhost/index.html", true, "object"});
  ASSERT_EQ(d->Eval("window.marker = 7;"
                    "const f = document.createElement('iframe'); f.src = " +
                    Json(preview.URL() + "/frame.html").dump() +
                    "; f.style = 'position:fixed;left:0;top:200px;width:600px;height:300px;border:0';"
                    "document.body.appendChild(f);"
                    "const a = document.createElement('a'); a.id = 'plain'; a.href = " +
                    Json(out + "/plain").dump() +
                    "; a.textContent = 'PLAIN'; a.style = 'position:fixed;left:700px;top:200px;font-size:40px';"
                    "document.body.appendChild(a); return 1;"),
            1);
  ASSERT_TRUE(eventually([&] { return frameLoads > 0; }));
  // The frame keeps its powers but may not navigate the app.
  Json sandbox = d->Eval("return document.querySelector('iframe').getAttribute('sandbox')");
  EXPECT_TRUE(sandbox.is_string()) << sandbox.dump();
  if (sandbox.is_string()) {
    EXPECT_NE(sandbox.get<std::string>().find("allow-scripts"), std::string::npos);
    EXPECT_EQ(sandbox.get<std::string>().find("allow-top-navigation"), std::string::npos);
  }
  std::this_thread::sleep_for(500ms);  // the frame painted
  if (const char* keep = std::getenv("PELMORA_KEEP_SCREENSHOT")) run("import -window root '" + std::string(keep) + "'");

  struct Case {
    const char* name;
    std::function<void()> act;
    const char* opened;  // the address the opener gets, or nullptr
  } cases[] = {
      {"target=_top link in a frame", [&] { click(40, 230, "click 1"); }, "/top"},
      {"target=_parent link in a frame", [&] { click(40, 290, "click 1"); }, "/parent"},
      {"frame script after a click", [&] { click(40, 350, "click 1"); }, nullptr},
      {"middle click", [&] { click(720, 225, "click 2"); }, "/plain"},
      {"Alt click", [&] { click(720, 225, "keydown alt click 1 keyup alt"); }, "/plain"},
      {"script to about:blank", [&] { d->Eval("location.href = 'about:blank'; return 1;"); }, nullptr},
      {"script to about:srcdoc", [&] { d->Eval("location.href = 'about:srcdoc'; return 1;"); }, nullptr},
      {"script to an unknown artifact", [&] { d->Eval("location.href = 'pelmora-artifact://0123abcd/'; return 1;"); },
       nullptr},
      {"script opening an outside address here",
       [&] { d->Eval("window.open(" + Json(out + "/self").dump() + ", '_self'); return 1;"); }, "/self"},
  };
  for (const auto& c : cases) {
    c.act();
    if (c.opened) {
      auto opened = d->WaitEvent("open-url", 10s);
      EXPECT_TRUE(opened) << c.name << "\n" << d->Stderr();
      if (opened) {
        EXPECT_EQ((*opened)["url"], out + c.opened) << c.name;
      }
    }
    std::this_thread::sleep_for(700ms);  // a navigation that went ahead would have landed
    EXPECT_EQ(d->Eval(stays), stayed) << c.name;
    auto reqs = outside.Requests();
    EXPECT_TRUE(reqs.empty()) << c.name << ": " << (reqs.empty() ? "" : reqs.front().path);
    if (d->Eval("return location.href") != "pelmora://localhost/index.html") {
      // Back on the app's page for the next case (the old page is gone).
      d->Eval("location.href = 'pelmora://localhost/index.html'; return 1;");
      d->WaitEvent("loaded", 10s);
      d->Eval("window.marker = 7; return 1;");
    }
  }
  EXPECT_EQ(frameLoads, 1);  // the frame itself stayed where it was too
}

// A crashed web process: the app's page comes back, the server lives on.
TEST_F(WindowTest, WebProcessCrashReloadsTheApp) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  ASSERT_TRUE(d->WaitEvent("loaded"));
  pid_t server = -1;
  ASSERT_TRUE(eventually([&] { return (server = d->ServerPid()) > 0; }));
  std::string pids = run("pgrep -P " + std::to_string(d->Pid()) + " WebKitWebProces");
  pid_t web = std::atoi(pids.c_str());
  ASSERT_GT(web, 0) << pids;
  // The page's own address, as it keeps the open conversation in it.
  ASSERT_EQ(d->Eval("history.replaceState(null, '', '?t=th_1'); return location.href"),
            "pelmora://localhost/index.html?t=th_1");
  ASSERT_EQ(::kill(web, SIGKILL), 0);
  auto loaded = d->WaitEvent("loaded");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["uri"], "pelmora://localhost/index.html?t=th_1");
  EXPECT_EQ(d->ServerPid(), server);
  Json line = d->Eval(sendAndAwait(R"({"id":5,"method":"thread/list"})", 5));
  EXPECT_TRUE(line.is_string()) << line.dump();
}

// Files dragged in from another program, as from a file manager, reach the
// page as files: while dragging it sees "Files" (and no files yet, as in a
// browser), and the drop holds each file's name, type and bytes. A drag of
// an outside address, with no files, stays WebKit's own.
TEST_F(WindowTest, FilesDroppedFromAnotherProgramReachThePageAsFiles) {
  testing::TempDir dir("pelmora-drop");
  // An image's signature and then every byte value (what a text round trip
  // would spoil), a text file with a name outside ASCII, and a folder.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  for (int b = 0; b < 256; b++) png += static_cast<char>(b);
  std::filesystem::create_directories(dir.path + "/a folder");
  std::ofstream(dir.path + "/dot.png", std::ios::binary) << png;
  std::ofstream(dir.path + "/notes \xc3\xa9.txt") << "plain words\n";
  auto uri = [](const std::string& path) {
    std::string s = "file://";
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
        s += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        s += hex;
      }
    }
    return s;
  };

  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  harness::Geometry win = harness::WindowGeometry(display().Display(), d->Window()["xid"].get<unsigned long>());
  ASSERT_GT(win.w, 0) << "xdotool does not know the window";
  int wx = win.x, wy = win.y;
  // The page takes a drop only of files, as the composer does.
  ASSERT_EQ(d->Eval(R"(
    window.drags = [];
    for (const type of ['dragenter', 'dragover', 'dragleave', 'drop'])
      document.addEventListener(type, (e) => {
        const dt = e.dataTransfer;
        if (type !== 'dragleave' && dt.types.includes('Files')) e.preventDefault();
        window.drags.push({type, types: Array.from(dt.types), files: dt.files.length, x: e.clientX, y: e.clientY});
        if (type === 'drop')
          Promise.all(Array.from(dt.files).map(async (f) => ({name: f.name, type: f.type, size: f.size,
            bytes: Array.from(new Uint8Array(await f.arrayBuffer()))}))).then((v) => { window.dropped = v; });
      }, true);
    return 1;)"),
            1);
  int x = wx + 400, y = wy + 300;
  auto seen = [&](const std::string& test) {
    return [&d, test] { return d->Eval("return window.drags.some((e) => " + test + ")") == true; };
  };
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display().Display(),
                                {uri(dir.path + "/dot.png"), uri(dir.path + "/notes \xc3\xa9.txt"),
                                 uri(dir.path + "/a folder"), "https://127.0.0.1:9/page"},
                                x, y, seen("e.type === 'dragover'")))
      << d->Eval("return window.drags").dump();
  ASSERT_TRUE(eventually([&] { return d->Eval("return !!window.dropped") == true; }))
      << d->Eval("return window.drags").dump();
  Json drags = d->Eval("return window.drags");
  ASSERT_TRUE(drags.is_array() && !drags.empty());
  EXPECT_EQ(drags.front()["type"], "dragenter");
  for (const auto& e : drags) {
    if (e["type"] == "drop") continue;
    EXPECT_EQ(e["types"], Json::array({"Files"})) << e.dump();
    EXPECT_EQ(e["files"], 0) << e.dump();
  }
  EXPECT_EQ(drags.back()["type"], "drop");
  EXPECT_EQ(drags.back()["files"], 2);
  // Where it was dropped, in the page (the view starts inside the window's
  // resize border).
  EXPECT_NEAR(drags.back()["x"].get<double>(), 400, 8);
  EXPECT_NEAR(drags.back()["y"].get<double>(), 300, 8);
  std::vector<int> pngBytes;
  for (unsigned char c : png) pngBytes.push_back(c);
  std::vector<int> textBytes;
  for (unsigned char c : std::string("plain words\n")) textBytes.push_back(c);
  struct Expected {
    std::string name, type;
    std::vector<int> bytes;
  } want[] = {{"dot.png", "image/png", pngBytes}, {"notes \xc3\xa9.txt", "text/plain", textBytes}};
  Json dropped = d->Eval("return window.dropped");
  ASSERT_EQ(dropped.size(), 2u) << dropped.dump();
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(dropped[i]["name"], want[i].name);
    EXPECT_EQ(dropped[i]["type"], want[i].type);
    EXPECT_EQ(dropped[i]["size"], want[i].bytes.size());
    EXPECT_EQ(dropped[i]["bytes"], Json(want[i].bytes));
  }
  // Nothing was opened or navigated to.
  EXPECT_EQ(d->Eval("return location.href"), "pelmora://localhost/index.html");

  // An address with no files stays WebKit's drag: the page sees it as such,
  // and dropped on a text box the address is typed into it.
  ASSERT_EQ(d->Eval("window.drags = []; const t = document.createElement('textarea');"
                    "t.id = 'dropbox'; t.style = 'position:fixed;left:300px;top:200px;width:200px;height:200px';"
                    "document.body.appendChild(t); return 1;"),
            1);
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display().Display(), {"https://127.0.0.1:9/linked"}, x, y,
                                seen("e.type === 'dragover' && e.types.includes('text/uri-list')")))
      << d->Eval("return window.drags").dump();
  EXPECT_TRUE(eventually([&] {
    return d->Eval("return document.getElementById('dropbox').value.includes('https://127.0.0.1:9/linked')") == true;
  })) << d->Eval("return [document.getElementById('dropbox')?.value, window.drags]").dump();
  EXPECT_EQ(d->Eval("return window.drags.some((e) => e.types.includes('Files'))"), false);
  EXPECT_EQ(d->Eval("return location.href"), "pelmora://localhost/index.html");
}

// A link dragged from another program and dropped anywhere but a text field
// does nothing: the app's document stays (a load of the address would have
// replaced it, and the shell would have loaded the start page again).
TEST_F(WindowTest, ALinkDroppedOutsideATextFieldLeavesThePage) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  harness::Geometry win = harness::WindowGeometry(display().Display(), d->Window()["xid"].get<unsigned long>());
  ASSERT_GT(win.w, 0) << "xdotool does not know the window";
  int wx = win.x, wy = win.y;
  // A text box at the top left, the page's own words elsewhere.
  ASSERT_EQ(d->Eval(R"(
    window.kept = true;
    window.overs = [];
    document.addEventListener('dragover', (e) => window.overs.push(e.target.id || e.target.tagName), true);
    const t = document.createElement('textarea');
    t.id = 'dropbox';
    t.style = 'position:fixed;left:0;top:0;width:200px;height:100px';
    document.body.appendChild(t);
    const p = document.createElement('p');
    p.id = 'words';
    p.textContent = 'Some words of the page';
    p.style = 'position:fixed;left:300px;top:250px;width:300px;height:100px;margin:0';
    document.body.appendChild(p);
    return 1;)"),
            1);
  auto over = [&](const std::string& id) {
    return [&d, id] { return d->Eval("return window.overs.includes('" + id + "')") == true; };
  };
  auto boxHas = [&](int n) {
    return eventually([&] {
      return d->Eval(
                 "const v = document.getElementById('dropbox')?.value ?? '';"
                 "return v.split('https://127.0.0.1:9/dropped').length - 1") == n;
    });
  };
  // Onto the words, then into the box (which shows that the page took in
  // the drop before), then onto the words again.
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display().Display(), {"https://127.0.0.1:9/dropped"}, wx + 400,
                                wy + 300, over("words")))
      << d->Eval("return window.overs").dump();
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display().Display(), {"https://127.0.0.1:9/dropped"}, wx + 100,
                                wy + 50, over("dropbox")))
      << d->Eval("return window.overs").dump() << d->Stderr();
  EXPECT_TRUE(boxHas(1)) << d->Eval("return document.getElementById('dropbox')?.value").dump();
  ASSERT_EQ(d->Eval("window.overs = []; return 1"), 1);
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display().Display(), {"https://127.0.0.1:9/dropped"}, wx + 400,
                                wy + 300, over("words")));
  ASSERT_EQ(d->Eval("window.overs = []; return 1"), 1);
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display().Display(), {"https://127.0.0.1:9/dropped"}, wx + 100,
                                wy + 50, over("dropbox")));
  EXPECT_TRUE(boxHas(2));
  EXPECT_EQ(d->Eval("return window.kept === true"), true);
  EXPECT_EQ(d->Eval("return location.href"), "pelmora://localhost/index.html");
  EXPECT_EQ(d->Stderr().find("refused"), std::string::npos) << d->Stderr();
  EXPECT_FALSE(d->WaitEvent("open-url", std::chrono::milliseconds(0)));
}

// The native dialogs carry the app's name and look like the app: dark over
// the dark page, light once the page is light.
TEST_F(WindowTest, DialogsTakeTheAppsNameAndMode) {
  testing::TempDir dir("pelmora-dialog");
  WindowManager wm(display().Display());
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  auto dialogs = [&] {
    // Windows named after the app besides the main one.
    std::string ids = run("xdotool search --onlyvisible --name '^Pelmora$'");
    std::vector<std::string> out;
    std::istringstream in(ids);
    std::string id;
    std::string main = std::to_string(d->Window()["xid"].get<unsigned long>());
    while (in >> id)
      if (id != main) out.push_back(id);
    return out;
  };
  auto brightness = [&](const std::string& id) {
    std::string shot = dir.path + "/dialog.png";
    run("import -window " + id + " '" + shot + "'");
    return std::atof(run("convert '" + shot + "' -colorspace Gray -format '%[fx:mean]' info:").c_str());
  };
  struct Case {
    const char* name;
    const char* prepare;
    const char* open;
    bool dark;
  } cases[] = {
      {"confirm over the dark page", "", "window.pelmoraDesktop.invoke('desktop:confirm', {message: 'Delete it?'})",
       true},
      {"folder over the dark page", "", "window.pelmoraDesktop.invoke('desktop:pick_folder')", true},
      {"confirm over a light page", "document.documentElement.setAttribute('data-mode', 'light');",
       "window.pelmoraDesktop.invoke('desktop:confirm', {message: 'Delete it?'})", false},
  };
  for (const auto& c : cases) {
    d->Eval(std::string(c.prepare) + "window.answer = 'pending'; " + c.open +
            ".then(v => { window.answer = v; }); return 1;");
    std::vector<std::string> found;
    ASSERT_TRUE(eventually([&] { return !(found = dialogs()).empty(); })) << c.name;
    std::this_thread::sleep_for(500ms);  // drawn
    double b = brightness(found[0]);
    if (c.dark)
      EXPECT_LT(b, 0.4) << c.name;
    else
      EXPECT_GT(b, 0.6) << c.name;
    run("xdotool windowactivate --sync " + found[0] + " key Escape");
    EXPECT_TRUE(eventually([&] { return d->Eval("return window.answer") != "pending"; })) << c.name;
  }
}

// The web view's data lives under the app's identifier.
// The folder dialog opens on the home folder: choosing at once picks it.
TEST_F(WindowTest, FolderDialogOpensOnTheHomeFolder) {
  testing::TempDir home("pelmora-dialog-home");
  WindowManager wm(display().Display());
  auto d = start({{"HOME", home.path}});
  ASSERT_TRUE(d->WaitEvent("shown"));
  std::string main = std::to_string(d->Window()["xid"].get<unsigned long>());
  d->Eval(
      "window.answer = 'pending'; window.pelmoraDesktop.invoke('desktop:pick_folder')"
      ".then(v => { window.answer = v; }); return 1;");
  std::string dialog;
  ASSERT_TRUE(eventually([&] {
    std::istringstream in(run("xdotool search --onlyvisible --name '^Pelmora$'"));
    for (std::string id; in >> id;)
      if (id != main) dialog = id;
    return !dialog.empty();
  }));
  // Accepting the dialog as it opened: the folder it shows.
  std::this_thread::sleep_for(500ms);  // drawn and taking keys
  run("xdotool windowactivate --sync " + dialog + " key Return");
  EXPECT_TRUE(eventually([&] { return d->Eval("return window.answer") != "pending"; }));
  EXPECT_EQ(d->Eval("return window.answer"), home.path);
  if (d->Eval("return window.answer") == "pending") run("xdotool windowactivate --sync " + dialog + " key Escape");
}

TEST_F(WindowTest, WebDataUnderTheAppsIdentifier) {
  testing::TempDir data("pelmora-xdg-data"), cache("pelmora-xdg-cache");
  auto d = start({{"XDG_DATA_HOME", data.path}, {"XDG_CACHE_HOME", cache.path}});
  ASSERT_TRUE(d->WaitEvent("shown"));
  EXPECT_EQ(d->Eval("localStorage.setItem('pm_zoom', '1.1'); return localStorage.getItem('pm_zoom')"), "1.1");
  d->Eval("setTimeout(() => window.pelmoraDesktop.invoke('desktop:close'), 0); return 1;");
  ASSERT_TRUE(d->WaitEvent("exit"));
  d->Wait();
  EXPECT_EQ(run("ls -A '" + data.path + "'"), "com.pelmora.desktop\n");
  std::string cached = run("ls -A '" + cache.path + "'");
  EXPECT_TRUE(cached.empty() || cached == "com.pelmora.desktop\n") << cached;
}

TEST_F(WindowTest, ClosingTheWindowKillsTheServer) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  pid_t server = -1;
  ASSERT_TRUE(eventually([&] { return (server = d->ServerPid()) > 0; }));
  d->Eval("setTimeout(() => window.pelmoraDesktop.invoke('desktop:close'), 0); return 1;");
  ASSERT_TRUE(d->WaitEvent("exit"));
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_TRUE(eventually([&] { return gone(server); }));
}

// The window closes while the server runs a command of a turn and a
// background job: the server is ended as the end of its input ends it, so
// it ends both, and nothing it started outlives the window.
TEST_F(WindowTest, ClosingTheWindowEndsTheServersCommands) {
  testing::TempDir home("pelmora-close-home");
  testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(testing::ChatScript()
                .Call(0, "call_1", "shell", {{"command", "echo $$ > job.pid; exec sleep 300"}, {"background", true}})
                .Call(1, "call_2", "shell", {{"command", "echo $$ > fg.pid; exec sleep 300"}}));
  auto d = start({{"PELMORA_REPLAY", ""},
                  {"DEEPSEEK_API_KEY", "sk"},
                  {"DEEPSEEK_BASE_URL", chat.URL()},
                  {"PELMORA_API", "http://127.0.0.1:9"},
                  {"HOME", home.path},
                  {"XDG_CONFIG_HOME", home.path + "/config"}});
  ASSERT_TRUE(d->WaitEvent("shown"));
  Json started = d->Eval(sendAndAwait(R"({"id":1,"method":"thread/start","params":{"title":"t"}})", 1));
  ASSERT_TRUE(started.is_string()) << started.dump();
  std::string thread = base::Parse(started.get<std::string>()).value["result"].value("id", "");
  ASSERT_FALSE(thread.empty()) << started.dump();
  Json turn = d->Eval(sendAndAwait(
      Json{{"id", 2}, {"method", "turn/start"}, {"params", {{"id", thread}, {"text", "run them"}}}}.dump(), 2));
  ASSERT_TRUE(turn.is_string()) << turn.dump();
  // Both commands run (their process ids are written first).
  auto pidIn = [&](const std::string& name) -> pid_t {
    std::string t = testing::Slurp(home.path + "/Pelmora/" + name);
    return !t.empty() && t.back() == '\n' ? std::atoi(t.c_str()) : 0;
  };
  pid_t job = 0, fg = 0;
  ASSERT_TRUE(eventually([&] { return (job = pidIn("job.pid")) > 0 && (fg = pidIn("fg.pid")) > 0; }, 60s))
      << d->Stderr();
  ASSERT_FALSE(gone(job));
  ASSERT_FALSE(gone(fg));
  pid_t server = d->ServerPid();
  ASSERT_GT(server, 0);

  d->Eval("setTimeout(() => window.pelmoraDesktop.invoke('desktop:close'), 0); return 1;");
  ASSERT_TRUE(d->WaitEvent("exit"));
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_TRUE(eventually([&] { return gone(server); }));
  EXPECT_TRUE(eventually([&] { return gone(fg); })) << "the turn's command outlived the window";
  EXPECT_TRUE(eventually([&] { return gone(job); })) << "the background job outlived the window";
  for (pid_t p : {job, fg})
    if (!gone(p)) ::kill(p, SIGKILL);
}

TEST_F(WindowTest, ScreenshotIsNotBlank) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  ASSERT_EQ(d->Eval("while (document.getElementById('status').textContent !== 'bridge ready')"
                    " await new Promise(r => setTimeout(r, 10));"
                    " await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;"),
            1);
  Json w = d->Window();
  testing::TempDir dir("pelmora-shot");
  std::string shot = dir.path + "/window.png";
  std::string xid = std::to_string(w["xid"].get<unsigned long>());
  // A frame can take a moment to reach the X server: retry the capture, not the check.
  std::string colours, size;
  for (int i = 0; i < 50; i++) {
    run("import -window " + xid + " '" + shot + "'");
    colours = run("convert '" + shot + "' -format %k info:");
    if (std::atoi(colours.c_str()) > 16) break;
    std::this_thread::sleep_for(100ms);
  }
  size = run("identify -format %wx%h '" + shot + "'");
  EXPECT_EQ(size, "1280x820");
  EXPECT_GT(std::atoi(colours.c_str()), 16) << "unique colours: " << colours;
  if (const char* keep = std::getenv("PELMORA_KEEP_SCREENSHOT")) run("cp '" + shot + "' '" + keep + "'");
}

// A change of the page reaches the screen, also one the page makes the way
// the app animates its own: inside a view transition where the document
// offers them. (Under CPU painting a view transition left the view showing
// nothing from then on.)
TEST_F(WindowTest, PageChangesReachTheScreen) {
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  std::string xid = std::to_string(d->Window()["xid"].get<unsigned long>());
  testing::TempDir dir("pelmora-shot");
  struct Change {
    const char* how;
    bool transition;
    const char* css;    // the colour the page covers itself with
    const char* shown;  // the same as the screenshot's pixel reads
  };
  for (const Change& c : {Change{"directly", false, "rgb(32,80,160)", "srgb(32,80,160)"},
                          Change{"in a view transition", true, "rgb(160,48,32)", "srgb(160,48,32)"}}) {
    SCOPED_TRACE(c.how);
    std::string body =
        "const paint = () => {"
        "  let el = document.getElementById('cover');"
        "  if (!el) {"
        "    el = document.createElement('div'); el.id = 'cover';"
        "    el.style.cssText = 'position:fixed;inset:0;z-index:2147483647';"
        "    document.body.appendChild(el);"
        "  }"
        "  el.style.background = " +
        Json(c.css).dump() +
        ";"
        "};"
        "if (" +
        std::string(c.transition ? "document.startViewTransition" : "false") +
        ") await document.startViewTransition(paint).finished; else paint();"
        "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return 1;";
    Json r = d->Eval(body);
    ASSERT_EQ(r, 1) << r.dump();
    std::string shot = dir.path + "/window.png", pixel;
    // A frame can take a moment to reach the X server: retry the capture, not the check.
    for (int i = 0; i < 30 && pixel != c.shown; i++) {
      if (i) std::this_thread::sleep_for(100ms);
      run("import -window " + xid + " '" + shot + "'");
      pixel = run("convert '" + shot + "' -format '%[pixel:p{640,410}]' info:");
    }
    EXPECT_EQ(pixel, c.shown);
  }
}

// Frames of the window from the moment it is mapped: none may be blank
// (the page is painted before the window shows). The first capture comes
// a moment after mapping; the X server keeps no pixels of a window it did
// not show, and a repaint after mapping can on rare occasions miss that
// moment, so the rounds are counted: a window shown before its page is
// drawn (or one whose view must repaint after mapping) fails every round.
TEST_F(WindowTest, NoBlankFrameAfterMapping) {
  testing::TempDir dir("pelmora-shot");
  const int rounds = 5;
  int clean = 0;
  for (int round = 0; round < rounds; round++) {
    // As shipped: the window's default renderer.
    auto d = start({{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}});
    ASSERT_TRUE(d->WaitEvent("shown"));
    std::string xid = std::to_string(d->Window()["xid"].get<unsigned long>());
    // The frames of the first second, and at least three however slow the
    // captures are on a busy machine.
    auto until = std::chrono::steady_clock::now() + 1000ms;
    int frames = 0, blank = 0;
    for (int tries = 0; std::chrono::steady_clock::now() < until || (frames < 3 && tries < 50); tries++) {
      std::string shot = dir.path + "/f" + std::to_string(frames) + ".png";
      run("import -window " + xid + " '" + shot + "'");
      // The brightest pixel of the frame: the background colour alone (or
      // black) is a frame without the page.
      std::string max = run("convert '" + shot + "' -colorspace Gray -format '%[fx:maxima]' info:");
      if (max.empty()) continue;  // not captured
      if (std::atof(max.c_str()) <= 0.05) blank++;
      frames++;
    }
    EXPECT_GE(frames, 3);
    if (blank == 0) clean++;
  }
  EXPECT_GE(clean, 3) << "rounds without a blank frame: " << clean << " of " << rounds;
}

// The title bar under a window manager: a press alone never moves the window,
// the page still sees its own pointer events after it, a drag moves the
// window and a double-click toggles maximise.
// Before the page asks for it, the window under a window manager takes no
// focus and no task bar lists it: keys typed meanwhile are not taken from
// the window the user was typing in. Shown, it has the focus and is listed.
TEST_F(WindowTest, NoFocusBeforeThePageShowsTheWindow) {
  WindowManager wm(display().Display());
  auto d = start({{"PELMORA_TEST_START_PAGE", "hidden.html"}});
  ASSERT_TRUE(d->WaitEvent("loaded"));
  ASSERT_EQ(d->Eval("window.keys = ''; document.addEventListener('keydown', e => window.keys += e.key); return 1"), 1);
  std::string xid = std::to_string(d->Window()["xid"].get<unsigned long>());
  auto state = [&] { return run("xprop -id " + xid + " _NET_WM_STATE"); };
  auto active = [&] { return run("xdotool getactivewindow 2>/dev/null"); };
  // Managed (mapped, with its state set by the window manager), not shown yet.
  ASSERT_TRUE(eventually([&] { return run("xprop -id " + xid + " WM_STATE").find("Normal") != std::string::npos; }));
  EXPECT_NE(state().find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state();
  run("xdotool type --delay 20 early");
  EXPECT_NE(active(), xid + "\n");
  EXPECT_EQ(d->Eval("return window.keys"), "");
  EXPECT_EQ(d->Window()["visible"], false);

  EXPECT_EQ(d->Eval("return await window.pelmoraDesktop.invoke('desktop:show')"), nullptr);
  ASSERT_TRUE(d->WaitEvent("shown"));
  EXPECT_TRUE(eventually([&] { return active() == xid + "\n"; })) << active() << " is active, not " << xid;
  EXPECT_TRUE(eventually([&] { return state().find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos; })) << state();
  run("xdotool type --delay 20 late");
  EXPECT_TRUE(eventually([&] { return d->Eval("return window.keys") == "late"; })) << d->Eval("return window.keys");
}

// The frameless window's edges and corners: the pointer shows the matching
// cursor there, and a drag from there resizes the window from that side.
TEST_F(WindowTest, ResizeBordersUnderAWindowManager) {
  WindowManager wm(display().Display());
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  std::string xid = std::to_string(d->Window()["xid"].get<unsigned long>());
  ASSERT_TRUE(eventually([&] { return run("xprop -id " + xid + " WM_STATE").find("Normal") != std::string::npos; }));
  auto geometry = [&] { return harness::WindowGeometry(display().Display(), std::stoul(xid)); };
  auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  struct Case {
    const char* cursor;
    // Where to press, from the window's left, top, right and bottom: a
    // value below 0 counts from the far side, 0.5 is the middle.
    double fx, fy;
    int dx, dy;          // the drag
    int dw, dh, mx, my;  // the change of size and of position
  };
  const Case cases[] = {
      {"e-resize", -2, 0.5, 60, 0, 60, 0, 0, 0},       {"s-resize", 0.5, -2, 0, 40, 0, 40, 0, 0},
      {"se-resize", -2, -2, -60, -40, -60, -40, 0, 0}, {"w-resize", 1, 0.5, 50, 0, -50, 0, 50, 0},
      {"n-resize", 0.5, 1, 0, 30, 0, -30, 0, 30},      {"nw-resize", 1, 1, -40, -20, 40, 20, -40, -20},
      {"ne-resize", -2, 1, 30, 30, 30, -30, 0, 30},    {"sw-resize", 1, -2, 30, 30, -30, 30, 30, 0},
  };
  auto coord = [](int origin, int size, double f) {
    if (f < 0) return origin + size + static_cast<int>(f);
    if (f < 1) return origin + static_cast<int>(size * f);
    return origin + static_cast<int>(f);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    harness::Geometry g = geometry();
    ASSERT_GT(g.w, 0);
    int px = coord(g.x, g.w, c.fx), py = coord(g.y, g.h, c.fy);
    // From the middle of the page (its own cursor) onto the border.
    // (No --sync for moves that may not move the pointer: it would wait for a motion.)
    run("xdotool mousemove " + at(g.x + g.w / 2, g.y + g.h / 2));
    EXPECT_TRUE(
        eventually([&] { return harness::CursorName(display().Display()).find("resize") == std::string::npos; }));
    run("xdotool mousemove " + at(px + (c.fx < 0 ? -1 : 1), py + (c.fy < 0 ? -1 : 1)));
    run("xdotool mousemove " + at(px, py));
    EXPECT_TRUE(eventually([&] { return harness::CursorName(display().Display()) == c.cursor; }))
        << harness::CursorName(display().Display()) << " at " << px - g.x << "," << py - g.y;
    run("xdotool mousedown 1");
    for (int i = 1; i <= 5; i++) run("xdotool mousemove --sync " + at(px + c.dx * i / 5, py + c.dy * i / 5));
    run("xdotool mouseup 1");
    EXPECT_TRUE(eventually(
        [&] {
          harness::Geometry n = geometry();
          return std::abs(n.w - (g.w + c.dw)) <= 6 && std::abs(n.h - (g.h + c.dh)) <= 6 &&
                 std::abs(n.x - (g.x + c.mx)) <= 6 && std::abs(n.y - (g.y + c.my)) <= 6;
        },
        10s))
        << "from " << g.x << "," << g.y << " " << g.w << "x" << g.h << " to " << geometry().x << "," << geometry().y
        << " " << geometry().w << "x" << geometry().h;
  }
}

// On a screen that a scale of 2 makes 800x500, the window fits: its minimum
// and its size never exceed the work area, so the whole page (the composer
// at its foot) can be reached.
TEST_F(WindowTest, MinimumSizeFitsAScaledScreen) {
  harness::Xvfb small("1600x1000x24");
  ASSERT_FALSE(small.Display().empty());
  testing::Child wm("/usr/bin/openbox", {"--sm-disable"}, {{"DISPLAY", small.Display()}});
  auto onSmall = [&](const std::string& cmd) { return harness::RunOnDisplay(small.Display(), cmd); };
  ASSERT_TRUE(eventually(
      [&] { return onSmall("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos; }));
  Desktop d(DESKTOP_TEST_BINARY, small.Display(), {{"GDK_SCALE", "2"}});
  ASSERT_TRUE(d.WaitEvent("shown"));
  std::string xid = std::to_string(d.Window()["xid"].get<unsigned long>());
  ASSERT_TRUE(
      eventually([&] { return onSmall("xprop -id " + xid + " WM_STATE").find("Normal") != std::string::npos; }));
  harness::Geometry g = harness::WindowGeometry(small.Display(), std::stoul(xid));
  int x = g.x, y = g.y, w = g.w, h = g.h;
  EXPECT_LE(h, 1000);
  EXPECT_LE(w, 1600);
  EXPECT_GE(y, 0);
  EXPECT_LE(y + h, 1000) << "the window reaches below the screen: " << x << "," << y << " " << w << "x" << h;
  std::string hints = onSmall("xprop -id " + xid + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 1600 by 1000"), std::string::npos) << hints;
  std::filesystem::create_directories(ARTIFACTS_DIR);
  onSmall("import -window root '" + std::string(ARTIFACTS_DIR) + "/desktop-scaled-screen.png'");
}

TEST_F(WindowTest, TitleBarUnderAWindowManager) {
  WindowManager wm(display().Display());
  auto d = start();
  ASSERT_TRUE(d->WaitEvent("shown"));
  std::string xid = std::to_string(d->Window()["xid"].get<unsigned long>());
  auto geometry = [&] { return harness::WindowGeometry(display().Display(), std::stoul(xid)); };
  auto maximized = [&] {
    return run("xprop -id " + xid + " _NET_WM_STATE").find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos;
  };
  // Managed: the window manager has set its state.
  ASSERT_TRUE(eventually([&] { return run("xprop -id " + xid + " WM_STATE").find("Normal") != std::string::npos; }));
  ASSERT_EQ(d->Eval("window.downs = 0; document.addEventListener('pointerdown', e => {"
                    " if (!e.target.closest('[data-drag-region]')) window.downs++; }); return 1;"),
            1);
  auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
  harness::Geometry g0 = geometry();
  ASSERT_GT(g0.w, 0);
  int barX = g0.x + g0.w / 2, barY = g0.y + 20;

  // A quick click on the bar: the window stays where it is when the pointer
  // moves on, and the next press in the page reaches it.
  run("xdotool mousemove --sync " + at(barX, barY) + " click 1");
  std::this_thread::sleep_for(500ms);
  run("xdotool mousemove --sync " + at(barX - 150, barY + 300));
  std::this_thread::sleep_for(500ms);
  harness::Geometry g1 = geometry();
  EXPECT_EQ(g1.x, g0.x);
  EXPECT_EQ(g1.y, g0.y);
  run("xdotool click 1");
  EXPECT_TRUE(eventually([&] { return d->Eval("return window.downs") == 1; })) << d->Eval("return window.downs");
  run("xdotool mousemove --sync " + at(barX - 150, barY + 320));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(geometry().y, g0.y);

  // A double-click maximises, another one restores.
  ASSERT_FALSE(maximized());
  run("xdotool mousemove --sync " + at(barX, barY) + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(eventually([&] { return maximized(); }));
  std::this_thread::sleep_for(300ms);
  harness::Geometry gm = geometry();
  run("xdotool mousemove --sync " + at(gm.x + gm.w / 2, gm.y + 20) + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(eventually([&] { return !maximized(); }));

  // Pressing and dragging moves the window with the pointer.
  std::this_thread::sleep_for(300ms);
  harness::Geometry g2 = geometry();
  int sx = g2.x + g2.w / 2, sy = g2.y + 20;
  run("xdotool mousemove --sync " + at(sx, sy) + " mousedown 1");
  for (int i = 1; i <= 10; i++) {
    run("xdotool mousemove --sync " + at(sx + 10 * i, sy + 5 * i));
    std::this_thread::sleep_for(30ms);
  }
  run("xdotool mouseup 1");
  EXPECT_TRUE(eventually([&] {
    harness::Geometry g3 = geometry();
    return std::abs(g3.x - (g2.x + 100)) <= 12 && std::abs(g3.y - (g2.y + 50)) <= 12;
  })) << geometry().x
      << "," << geometry().y << " from " << g2.x << "," << g2.y;
  // The page saw the release of the press that began the move: its next
  // press arrives.
  std::this_thread::sleep_for(300ms);
  harness::Geometry g4 = geometry();
  int before = d->Eval("return window.downs").get<int>();
  run("xdotool mousemove --sync " + at(g4.x + g4.w / 2, g4.y + 400) + " click 1");
  EXPECT_TRUE(eventually([&] { return d->Eval("return window.downs") == before + 1; }));
}

using Service = harness::UpdateService;

TEST_F(WindowTest, UpdateFlow) {
  testing::TempDir dir("pelmora-upd"), otherDir("pelmora-upd-other");
  testkeys::MinisignKey key(dir.path), other(otherDir.path);
  std::string record = dir.path + "/record";
  Service svc;
  {
    std::lock_guard lk(svc.mu);
    svc.installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n";
    svc.gate = false;
  }
  auto d = start({{"PELMORA_TEST_UPDATE_ENDPOINT", svc.srv.URL()},
                  {"PELMORA_TEST_UPDATE_PUBKEY", testkeys::Base64(key.PublicKeyFile())}});
  ASSERT_TRUE(d->WaitEvent("shown"));
  const std::string check = "return JSON.stringify(await window.pelmoraDesktop.invoke('update_check'))";
  const std::string install =
      "return await window.pelmoraDesktop.invoke('update_install').catch(e => 'rejected: ' + e)";

  svc.offer("0.3.2", "x");
  EXPECT_EQ(d->Eval(check), "null");

  // Signed by another key: refused, the server keeps running.
  svc.offer("0.4.0", testkeys::Base64(other.Sign(svc.installer)));
  EXPECT_EQ(d->Eval(check),
            R"({"version":"0.4.0","current":"0.3.2","notes":"Better","date":"2026-05-01 9:05:00.0 +00:00:00"})");
  Json failed = d->Eval(install);
  ASSERT_TRUE(failed.is_string());
  EXPECT_EQ(failed.get<std::string>().rfind("rejected: The signature verification failed", 0), 0u) << failed;
  EXPECT_TRUE(d->Eval(sendAndAwait(R"({"id":3,"method":"thread/list"})", 3)).is_string());
  EXPECT_EQ(d->Eval(install), "rejected: no pending update");  // a failed install used it up

  // A check that finds nothing clears an earlier find.
  svc.offer("0.4.0", testkeys::Base64(key.Sign(svc.installer)));
  EXPECT_NE(d->Eval(check), "null");
  svc.offer("0.3.2", "x");
  EXPECT_EQ(d->Eval(check), "null");
  EXPECT_EQ(d->Eval(install), "rejected: no pending update");

  // A good one: a second install is refused while the first downloads, then
  // the server is stopped, the installer starts and the shell exits 0.
  svc.offer("0.4.0", testkeys::Base64(key.Sign(svc.installer)));
  {
    std::lock_guard lk(svc.mu);
    svc.gate = true;
  }
  EXPECT_NE(d->Eval(check), "null");
  pid_t server = d->ServerPid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(d->Eval("window.pelmoraDesktop.invoke('update_install');\n" + install), "rejected: no pending update");
  svc.open();
  ASSERT_TRUE(d->WaitEvent("installer-started"));
  EXPECT_EQ(d->Wait(), 0);
  EXPECT_TRUE(eventually([&] { return gone(server); }));
  EXPECT_TRUE(eventually([&] { return !testing::Slurp(record).empty(); }));
  EXPECT_EQ(testing::Slurp(record), "--passive\n");
}

}  // namespace
}  // namespace pelmora::desktop
