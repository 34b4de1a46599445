// The real front end in the real window, under an Xvfb of its own: the
// shell's vusk signs in against the fake hosted service (SMS code) and its
// model calls go through the service's proxy to the scripted chat service,
// all run by the pelmora-fakes program. The page is driven with xdotool like
// a user would; the test build's control channel only reads the page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_keys.h"
#include "testing/files.h"
#include "window_harness.h"

namespace pelmora::desktop {
namespace {

using base::Json;
using harness::Desktop;
using namespace std::chrono_literals;

// The test services: one JSON line with their addresses, then one command
// per line on standard input, each answered with one line.
class Fakes {
 public:
  Fakes() : child_(FAKES_BINARY, {}) {
    auto line = child_.ReadLine(60s);
    if (!line) return;
    auto j = base::Parse(*line);
    if (j.ok() && j.value.is_object()) info_ = j.value;
  }
  ~Fakes() {
    child_.CloseStdin();
    child_.Wait(10s);
  }
  bool Ok() const { return info_.contains("hosted"); }
  std::string Hosted() const { return info_.value("hosted", ""); }
  std::string Code() const { return info_.value("code", ""); }
  Json Command(const Json& cmd) {
    if (!child_.Write(cmd.dump() + "\n")) return Json{{"ok", false}, {"error", "fakes gone"}};
    auto line = child_.ReadLine(30s);
    if (!line) return Json{{"ok", false}, {"error", "no answer"}};
    auto j = base::Parse(*line);
    return j.ok() ? j.value : Json{{"ok", false}, {"error", "not JSON: " + *line}};
  }
  int Requests() { return Command({{"requests", true}}).value("count", -1); }
  // The last message text of each streamed model call so far.
  Json Texts() { return Command({{"requests", true}}).value("texts", Json::array()); }
  // The bodies the hosted service received at path.
  Json Hosted(const std::string& path) { return Command({{"hosted", path}}).value("bodies", Json::array()); }

 private:
  testing::Child child_;
  Json info_;
};

std::string shell(const std::string& display, const std::string& cmd) {
  return harness::RunOnDisplay(display, cmd, true);
}

template <typename F>
bool eventually(F f, std::chrono::seconds limit = 60s) {
  return pelmora::testing::Eventually(f, limit);
}

// Saves a screenshot of the window to the build's test artifacts and returns
// its number of colours (a blank or unpainted window has a handful).
int screenshot(const std::string& display, unsigned long xid, const std::string& name) {
  std::filesystem::create_directories(ARTIFACTS_DIR);
  std::string shot = std::string(ARTIFACTS_DIR) + "/" + name;
  int colours = 0;
  // A frame can take a moment to reach the X server: retry the capture, not the check.
  eventually([&] {
    shell(display, "import -window " + std::to_string(xid) + " '" + shot + "'");
    colours = std::atoi(shell(display, "convert '" + shot + "' -format %k info:").c_str());
    return colours > 16;
  });
  std::cerr << "screenshot: " << shot << " (" << colours << " colours)\n";
  return colours;
}

class WebWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // a child that ended fails the test, not the program
    xvfb_ = new harness::Xvfb;
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    if (!EMBEDS_WEB)
      GTEST_SKIP() << "the desktop shell was built without web/dist (it embeds its test page): run `make web`, "
                      "then build again to test the real front end in the window";
    ASSERT_FALSE(xvfb_->Display().empty()) << "Xvfb did not start";
    ASSERT_TRUE(fakes_.Ok()) << "pelmora-fakes did not start";
  }
  const std::string& display() { return xvfb_->Display(); }
  // The shell's environment: the fake hosted service, no key, no replay, an
  // English page and private folders.
  std::map<std::string, std::string> env() {
    return {{"PELMORA_API", fakes_.Hosted()},
            {"PELMORA_REPLAY", ""},
            {"DEEPSEEK_API_KEY", ""},
            {"HOME", home_.path},
            {"XDG_CONFIG_HOME", home_.path + "/.config"},
            {"TMPDIR", home_.path},
            {"LANG", "en_US.UTF-8"},
            {"LANGUAGE", "en_US"},
            // WebKit's renderer as users get it (the other window tests use its
            // fallback without DMA-BUF for quick screenshots).
            {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}};
  }
  // Clicks the middle of the first element matching selector, in screen coordinates.
  void click(Desktop& d, unsigned long xid, const std::string& selector) {
    harness::Geometry win = harness::WindowGeometry(display(), xid);
    ASSERT_GT(win.w, 0) << "xdotool does not know the window";
    int wx = win.x, wy = win.y;
    Json r = d.Eval("const r = document.querySelector(" + Json(selector).dump() +
                    ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    ASSERT_TRUE(r.is_array()) << selector << ": " << r.dump();
    int x = wx + static_cast<int>(r[0].get<double>()), y = wy + static_cast<int>(r[1].get<double>());
    shell(display(), "xdotool " + harness::PointerTo(display(), x, y) + " click 1");
  }
  void type(const std::string& text) { shell(display(), "xdotool type --delay 40 '" + text + "'"); }
  void key(const std::string& name) { shell(display(), "xdotool key " + name); }
  // Waits until the page expression is true.
  bool until(Desktop& d, const std::string& expr, std::chrono::seconds limit = 60s) {
    return eventually([&] { return d.Eval("return !!(" + expr + ")") == true; }, limit);
  }
  // Signs in as a user does (phone, terms, code) and waits for the workspace.
  void signIn(Desktop& d, unsigned long xid) {
    ASSERT_TRUE(until(d, "document.querySelector('[data-testid=sign-in]')")) << d.Stderr();
    click(d, xid, "[data-testid=phone]");
    type("13800138000");
    ASSERT_TRUE(until(d, "document.querySelector('[data-testid=phone]').value === '13800138000'", 20s));
    click(d, xid, "[data-testid=terms]");
    click(d, xid, "[data-testid=send-code]");
    ASSERT_TRUE(until(d, "document.querySelector('[data-testid=sign-in-message]').textContent === 'Code sent'"));
    click(d, xid, "[data-testid=code]");
    type(fakes_.Code());
    ASSERT_TRUE(until(d, "document.querySelector('[data-testid=code]').value === " + Json(fakes_.Code()).dump(), 20s));
    key("Return");
    ASSERT_TRUE(until(d, "document.getElementById('pm-composer')")) << d.Eval("return document.body.innerText").dump();
  }
  // Waits for the window, signs in and returns the window's id (0 on failure).
  unsigned long signedIn(Desktop& d) {
    if (!d.WaitEvent("shown")) {
      ADD_FAILURE() << "the window did not show: " << d.Stderr();
      return 0;
    }
    unsigned long xid = d.Window()["xid"].get<unsigned long>();
    if (xid == 0) return 0;
    signIn(d, xid);
    return ::testing::Test::HasFatalFailure() ? 0 : xid;
  }
  // Types a message into the composer and sends it.
  void send(Desktop& d, unsigned long xid, const std::string& text) {
    click(d, xid, "#pm-composer");
    type(text);
    ASSERT_TRUE(until(d, "document.getElementById('pm-composer').value === " + Json(text).dump(), 20s));
    key("Return");
  }

  static harness::Xvfb* xvfb_;
  Fakes fakes_;
  testing::TempDir home_{"pelmora-web-window"};
};
harness::Xvfb* WebWindowTest::xvfb_ = nullptr;

TEST_F(WebWindowTest, SignsInWithTheSmsCodeAndChatsThroughTheBridge) {
  // The model's answer, streamed in two parts with a pause between, and the title.
  ASSERT_EQ(fakes_.Command(
                {{"stream", Json::array({Json{{"reasoning", "The user greets me."}}, Json{{"text", "Hello from the "}},
                                         Json{{"pause_ms", 1500}}, Json{{"text", "scripted model."}},
                                         Json{{"usage", Json::array({20, 7})}}})}})["ok"],
            true);
  ASSERT_EQ(fakes_.Command({{"completion", "Greeting"}})["ok"], true);

  Desktop d(DESKTOP_WEB_TEST_BINARY, display(), env());
  ASSERT_TRUE(d.WaitEvent("shown")) << d.Stderr();
  unsigned long xid = d.Window()["xid"].get<unsigned long>();
  ASSERT_NE(xid, 0u);

  // Signed out: the sign-in screen, with the phone field focused.
  ASSERT_TRUE(until(d, "document.querySelector('[data-testid=sign-in]')")) << d.Stderr();
  EXPECT_EQ(d.Eval("return document.querySelector('.pm-titlebar') !== null"), true);
  EXPECT_EQ(d.Eval("return document.activeElement.dataset.testid"), "phone");
  click(d, xid, "[data-testid=phone]");
  type("138 0013-8000x");  // the letter is dropped; blanks and dashes stay
  // Keys reach the page a little after xdotool returns.
  EXPECT_TRUE(until(d, "document.querySelector('[data-testid=phone]').value === '138 0013-8000'"))
      << d.Eval("return document.querySelector('[data-testid=phone]').value").dump();
  // The code is refused before the terms are accepted.
  click(d, xid, "[data-testid=send-code]");
  ASSERT_TRUE(until(
      d, "document.querySelector('[data-testid=sign-in-message]').textContent === 'Please accept the terms first'"))
      << d.Eval("return document.querySelector('[data-testid=sign-in-message]').textContent").dump();
  click(d, xid, "[data-testid=terms]");
  click(d, xid, "[data-testid=send-code]");
  ASSERT_TRUE(until(d, "document.querySelector('[data-testid=sign-in-message]').textContent === 'Code sent'"))
      << d.Eval("return document.querySelector('[data-testid=sign-in-message]').textContent").dump();
  EXPECT_EQ(d.Eval("return document.querySelector('[data-testid=send-code]').disabled"), true);  // the countdown runs
  EXPECT_GT(screenshot(display(), xid, "desktop-sign-in.png"), 16);
  click(d, xid, "[data-testid=code]");
  type(fakes_.Code());
  ASSERT_TRUE(until(d, "document.querySelector('[data-testid=code]').value === " + Json(fakes_.Code()).dump()));
  key("Return");

  // Signed in: the workspace with its composer.
  ASSERT_TRUE(until(d, "document.getElementById('pm-composer')"))
      << d.Eval("return document.querySelector('[data-testid=sign-in-message]')?.textContent").dump();
  click(d, xid, "#pm-composer");
  type("Say hello");
  ASSERT_TRUE(until(d, "document.getElementById('pm-composer').value === 'Say hello'"));
  key("Return");

  // The answer streams in through the bridge: its first part shows while the
  // turn still runs, then the whole text, and the turn folds.
  ASSERT_TRUE(until(d,
                    "[...document.querySelectorAll('[data-testid=agent-message]')].some(e => "
                    "e.textContent.includes('Hello from the') && !e.textContent.includes('scripted model')) && "
                    "document.querySelector('[data-testid=turn][data-status=running]')"))
      << "the first part of the answer did not show while the turn ran: "
      << d.Eval("return document.body.innerText").dump() << "\n"
      << d.Stderr();
  ASSERT_TRUE(until(d,
                    "[...document.querySelectorAll('[data-testid=agent-message]')].some(e => "
                    "e.textContent.includes('Hello from the scripted model.')) && "
                    "document.querySelector('[data-testid=turn][data-status=completed]')"));
  ASSERT_TRUE(until(d, "document.querySelector('[data-testid=fold-header]')?.textContent.startsWith('Worked')"));
  EXPECT_GE(fakes_.Requests(), 1);
  // After the turn the page's engine collects its garbage in full (what the
  // streaming dropped), in the module the web process loaded.
  auto collected = d.WaitEvent("collected");
  ASSERT_TRUE(collected) << d.Stderr();
  EXPECT_GE(collected->value("ms", -1.0), 0) << "only the engine's hint to collect soon was there";
  // The sidebar lists the new chat under the model-written title.
  EXPECT_TRUE(until(d, "document.body.textContent.includes('Greeting')"));

  EXPECT_GT(screenshot(display(), xid, "desktop-chat.png"), 16);
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

// An answer whose lines wrap anew when the window gets narrower (a few
// lines, one or two more at each width): every open row of the conversation
// still holds all of its content.
TEST_F(WebWindowTest, OpenRowsFitTheirContentAfterTheWindowNarrows) {
  std::string paragraph =
      "This answer is long enough to wrap onto several lines in a wide window and onto more of them in a "
      "narrow one, so that a row which keeps the height it had before cuts off its end. ";
  std::string answer = paragraph + paragraph + paragraph + "The last line of the answer.";
  ASSERT_EQ(
      fakes_.Command({{"stream", Json::array({Json{{"text", answer}}, Json{{"usage", Json::array({20, 7})}}})}})["ok"],
      true);
  ASSERT_EQ(fakes_.Command({{"completion", "Long answer"}})["ok"], true);

  Desktop d(DESKTOP_WEB_TEST_BINARY, display(), env());
  unsigned long xid = signedIn(d);
  ASSERT_NE(xid, 0u);
  send(d, xid, "Write a long answer");
  ASSERT_TRUE(until(d,
                    "[...document.querySelectorAll('[data-testid=agent-message]')].some(e => "
                    "e.textContent.includes('The last line of the answer.')) && "
                    "document.querySelector('[data-testid=turn][data-status=completed]')"))
      << d.Eval("return document.body.innerText").dump();
  // The rows that are open, with the pixels of content each one hides.
  const std::string cutOff =
      "[...document.querySelectorAll('.pm-collapse[data-open] > .pm-row')]"
      ".map(r => r.scrollHeight - r.clientHeight).filter(h => h > 1)";
  const std::string fits = cutOff + ".length === 0";
  for (int width : {1280, 900, 820}) {
    SCOPED_TRACE("width " + std::to_string(width));
    shell(display(), "xdotool windowsize " + std::to_string(xid) + " " + std::to_string(width) + " 820");
    // The page is as wide as the window less its resize border.
    std::string w = std::to_string(width);
    ASSERT_TRUE(until(d, "window.innerWidth <= " + w + " && window.innerWidth >= " + w + " - 16"))
        << d.Eval("return window.innerWidth");
    // The turn's rows have finished opening.
    ASSERT_TRUE(until(d,
                      "document.querySelector('.pm-collapse[data-open]') && "
                      "![...document.querySelectorAll('.pm-collapse')].some(c => c.getAnimations().some(a => "
                      "a.playState === 'running'))"));
    EXPECT_TRUE(until(d, fits, 20s)) << "rows cut off by " << d.Eval("return " + cutOff).dump() << " px";
    EXPECT_GT(screenshot(display(), xid, "desktop-answer-" + std::to_string(width) + ".png"), 16);
  }
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

// An update found while a turn runs: installing it would end the program and
// every conversation, so the click asks first; cancelled, nothing installs,
// the turn goes on and the update stays on offer.
TEST_F(WebWindowTest, UpdateDuringATurnAsksFirst) {
  testing::TempDir keys("pelmora-web-upd");
  testkeys::MinisignKey signer(keys.path);
  std::string record = keys.path + "/record";
  harness::UpdateService svc;
  {
    std::lock_guard lk(svc.mu);
    svc.installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n";
    svc.gate = false;
  }
  svc.offer("0.4.0", testkeys::Base64(signer.Sign(svc.installer)));
  ASSERT_EQ(fakes_.Command({{"stream", Json::array({Json{{"text", "Working on it"}}, Json{{"pause_ms", 120000}},
                                                    Json{{"text", " and done."}}})}})["ok"],
            true);
  auto env = this->env();
  env["PELMORA_TEST_UPDATE_ENDPOINT"] = svc.srv.URL();
  env["PELMORA_TEST_UPDATE_PUBKEY"] = testkeys::Base64(signer.PublicKeyFile());
  Desktop d(DESKTOP_WEB_TEST_BINARY, display(), env);
  unsigned long xid = signedIn(d);
  ASSERT_NE(xid, 0u);
  send(d, xid, "Take your time");
  ASSERT_TRUE(until(d,
                    "document.querySelector('[data-testid=turn][data-status=running]') && "
                    "document.body.textContent.includes('Working on it')"));
  // The automatic check finds the update.
  ASSERT_TRUE(until(d, "document.querySelector('[data-testid=update-entry]')?.textContent.includes('0.4.0')"))
      << d.Eval("return document.body.innerText").dump();
  click(d, xid, "[data-testid=update-entry]");
  // A second window: the question.
  auto windows = [&] {
    std::string ids = shell(display(), "xdotool search --onlyvisible --name '^Pelmora$'");
    return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
  };
  ASSERT_TRUE(eventually([&] { return windows() >= 2 || !testing::Slurp(record).empty(); })) << d.Stderr();
  ASSERT_EQ(testing::Slurp(record), "") << "the update installed without asking";
  std::filesystem::create_directories(ARTIFACTS_DIR);
  shell(display(), "import -window root '" + std::string(ARTIFACTS_DIR) + "/desktop-update-asks.png'");
  key("Escape");
  ASSERT_TRUE(eventually([&] { return windows() == 1; }));
  EXPECT_TRUE(until(d, "document.querySelector('[data-testid=update-entry]')?.textContent.includes('0.4.0')"));
  EXPECT_EQ(d.Eval("return !!document.querySelector('[data-testid=turn][data-status=running]')"), true);
  EXPECT_TRUE(d.Alive());
  EXPECT_EQ(testing::Slurp(record), "");
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

// The server dies during a turn: the page says that the agent has stopped
// and that Pelmora must be restarted, nothing keeps spinning, a send says
// the same, and the offered restart starts the program (and a new server)
// again, still signed in.
TEST_F(WebWindowTest, AfterTheServerDiesThePageSaysSoAndRestarts) {
  ASSERT_EQ(fakes_.Command({{"stream", Json::array({Json{{"text", "Working on it"}}, Json{{"pause_ms", 120000}},
                                                    Json{{"text", " and done."}}})}})["ok"],
            true);
  Desktop d(DESKTOP_WEB_TEST_BINARY, display(), env());
  unsigned long xid = signedIn(d);
  ASSERT_NE(xid, 0u);
  send(d, xid, "Take your time");
  ASSERT_TRUE(until(d,
                    "document.querySelector('[data-testid=turn][data-status=running]') && "
                    "document.querySelector('.animate-spin') && document.body.textContent.includes('Working on it')"));
  pid_t server = d.ServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);

  ASSERT_TRUE(until(d,
                    "document.querySelector('[data-testid=agent-stopped]')?.textContent.includes("
                    "'The agent has stopped. Restart Pelmora to continue.')"))
      << d.Eval("return document.body.innerText").dump();
  EXPECT_TRUE(until(d,
                    "!document.querySelector('.animate-spin') && "
                    "!document.querySelector('[data-testid=turn][data-status=running]')"))
      << d.Eval("return document.body.innerHTML.length").dump();
  EXPECT_EQ(d.Eval("return document.body.textContent.includes('Network error')"), false);
  EXPECT_GT(screenshot(display(), xid, "desktop-agent-stopped.png"), 16);

  click(d, xid, "[data-testid=restart]");
  ASSERT_TRUE(d.WaitEvent("restarting")) << d.Stderr();
  ASSERT_TRUE(d.WaitEvent("shown")) << d.Stderr();
  EXPECT_GT(d.ServerPid(), 0);
  EXPECT_NE(d.ServerPid(), server);
  EXPECT_TRUE(
      until(d, "document.getElementById('pm-composer') && !document.querySelector('[data-testid=agent-stopped]')"))
      << d.Eval("return document.body.innerText").dump();
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

// An image dragged from another program onto the composer: the composer's
// drop handler gets it as a file (not its file:// address as text in the
// box), and the page stays as it was. (The line protocol has no upload, so
// the composer in the window attaches nothing.)
TEST_F(WebWindowTest, AnImageDroppedOnTheComposerArrivesAsAFile) {
  Desktop d(DESKTOP_WEB_TEST_BINARY, display(), env());
  unsigned long xid = signedIn(d);
  ASSERT_NE(xid, 0u);
  std::string image = home_.path + "/dot.png";
  ASSERT_EQ(std::system(("convert -size 8x8 xc:red '" + image + "'").c_str()), 0);
  ASSERT_EQ(d.Eval(R"(
    window.drops = [];
    const composer = document.querySelector('[data-testid=composer]');
    for (const type of ['dragover', 'drop'])
      composer.addEventListener(type, (e) => window.drops.push({type, types: Array.from(e.dataTransfer.types),
        files: Array.from(e.dataTransfer.files).map((f) => [f.name, f.type, f.size])}));
    return 1;)"),
            1);
  Json at = d.Eval(
      "const r = document.querySelector('[data-testid=composer]').getBoundingClientRect();"
      "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  harness::Geometry win = harness::WindowGeometry(display(), xid);
  ASSERT_GT(win.w, 0) << "xdotool does not know the window";
  int wx = win.x, wy = win.y;
  ASSERT_TRUE(harness::DragInto(DRAG_SOURCE_BINARY, display(), {"file://" + image}, wx + at[0].get<int>(),
                                wy + at[1].get<int>(),
                                [&] {
                                  return d.Eval(
                                             "return window.drops.some((e) => e.type === 'dragover' && "
                                             "e.types.includes('Files'))") == true;
                                }))
      << d.Eval("return window.drops").dump();
  ASSERT_TRUE(until(d, "window.drops.some((e) => e.type === 'drop')")) << d.Eval("return window.drops").dump();
  Json drop = d.Eval("return window.drops.find((e) => e.type === 'drop')");
  ASSERT_EQ(drop["files"].size(), 1u) << drop.dump();
  EXPECT_EQ(drop["files"][0][0], "dot.png");
  EXPECT_EQ(drop["files"][0][1], "image/png");
  EXPECT_GT(drop["files"][0][2].get<int>(), 0);
  EXPECT_EQ(d.Eval("return document.getElementById('pm-composer').value"), "");
  // The window has no uploads: the page says so rather than taking the image in silence.
  EXPECT_TRUE(until(
      d,
      R"(document.querySelector('[data-testid=error-banner]')?.textContent === "Images can't be attached in the desktop app.")"))
      << d.Eval("return document.body.innerText").dump();
  EXPECT_EQ(d.Eval("return location.protocol"), "pelmora:");
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

// A server that ends as soon as it starts: a signed-in user is not sent to
// the sign-in screen; the page says that the agent has stopped.
// A long chat in the real window: finished turns far out of view are
// spacers of their height, and scrolled to, the turns come back.
TEST_F(WebWindowTest, ALongChatKeepsOnlyTheTurnsNearTheView) {
  const int turns = 10;
  for (int i = 0; i < turns; i++) {
    std::string answer;
    for (int p = 0; p < 30; p++)
      answer += "Paragraph " + std::to_string(p) + " of answer " + std::to_string(i) + ", a line of plain words.\n\n";
    answer += "End of answer " + std::to_string(i) + ".";
    ASSERT_EQ(fakes_.Command(
                  {{"stream", Json::array({Json{{"text", answer}}, Json{{"usage", Json::array({20, 7})}}})}})["ok"],
              true);
  }
  ASSERT_EQ(fakes_.Command({{"completion", "Long chat"}})["ok"], true);

  Desktop d(DESKTOP_WEB_TEST_BINARY, display(), env());
  unsigned long xid = signedIn(d);
  ASSERT_NE(xid, 0u);
  for (int i = 0; i < turns; i++) {
    send(d, xid, "Question " + std::to_string(i));
    ASSERT_TRUE(until(d, "document.querySelectorAll('[data-testid=turn][data-status=completed]').length === " +
                             std::to_string(i + 1)))
        << d.Eval("return document.body.innerText.slice(-400)").dump();
  }
  const std::string spaced = "document.querySelectorAll('[data-testid=turn][data-spaced]').length";
  EXPECT_TRUE(until(d, spaced + " > 0")) << "no turn was spaced out";
  EXPECT_TRUE(until(d, "document.body.textContent.includes('End of answer 9.')"));

  // The reader turns the wheel up (the view stops following the bottom),
  // then goes to the first turn: it is rendered again with its answer.
  click(d, xid, "[data-testid=thread-view]");
  shell(display(), "xdotool click --repeat 5 --delay 50 4");
  ASSERT_TRUE(until(d,
                    "(v => v.scrollHeight - v.scrollTop - v.clientHeight > 100)"
                    "(document.querySelector('[data-testid=thread-view]'))"));
  d.Eval("document.querySelector('[data-testid=thread-view]').scrollTop = 0; return 1");
  EXPECT_TRUE(until(d,
                    "document.body.textContent.includes('End of answer 0.') && "
                    "!document.querySelector('[data-testid=turn]').hasAttribute('data-spaced')"))
      << d.Eval("return " + spaced).dump();

  // In the middle, the turn at the top of the view stays where the jump put
  // it while the turns around it come back and go.
  Json at = d.Eval(
      "const v = document.querySelector('[data-testid=thread-view]'); v.scrollTop = v.scrollHeight / 2;"
      "const t = [...v.querySelectorAll('[data-testid=turn]')].find(t => t.getBoundingClientRect().bottom > "
      "v.getBoundingClientRect().top); window.__anchor = t;"
      "return t.getBoundingClientRect().top - v.getBoundingClientRect().top");
  ASSERT_TRUE(at.is_number()) << at.dump();
  const std::string inViewSpaced =
      "(v => [...v.querySelectorAll('[data-testid=turn][data-spaced]')].filter(t => { const r = "
      "t.getBoundingClientRect(), w = v.getBoundingClientRect(); return r.bottom > w.top && r.top < w.bottom; "
      "}).length)(document.querySelector('[data-testid=thread-view]'))";
  EXPECT_TRUE(until(d, inViewSpaced + " === 0"))
      << d.Eval("return " + inViewSpaced).dump() << " turns in view stay spaced";
  const std::string offset =
      "window.__anchor.getBoundingClientRect().top - "
      "document.querySelector('[data-testid=thread-view]').getBoundingClientRect().top";
  EXPECT_TRUE(until(d, "Math.abs(" + offset + " - (" + at.dump() + ")) < 2"))
      << "the turn at the top moved from " << at.dump() << " to " << d.Eval("return " + offset).dump() << " px";
  EXPECT_GT(screenshot(display(), xid, "desktop-long-chat-middle.png"), 16);
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

TEST_F(WebWindowTest, AServerThatEndsAtStartIsNoSignIn) {
  testing::TempDir dir("pelmora-dead-server");
  std::string copy = dir.path + "/pelmora-desktop-web-test";
  ASSERT_EQ(std::system(("cp '" + std::string(DESKTOP_WEB_TEST_BINARY) + "' '" + copy + "'").c_str()), 0);
  {
    std::ofstream vusk(dir.path + "/vusk");
    vusk << "#!/bin/sh\nexit 1\n";
  }
  ASSERT_EQ(::chmod((dir.path + "/vusk").c_str(), 0755), 0);
  Desktop d(copy, display(), env());
  ASSERT_TRUE(d.WaitEvent("shown")) << d.Stderr();
  EXPECT_TRUE(until(d, "document.querySelector('[data-testid=agent-stopped]')"))
      << d.Eval("return document.body.innerText").dump();
  EXPECT_EQ(d.Eval("return !!document.querySelector('[data-testid=sign-in]')"), false);
  d.CloseInput();
  EXPECT_EQ(d.Wait(), 0);
}

// The shipped program, which has no control channel: the keyboard alone
// signs in and sends a message; the chat service sees the model call, and
// the screenshot shows the title bar and the conversation.
TEST_F(WebWindowTest, ShippedWindowSignsInAndChatsFromTheKeyboard) {
  ASSERT_EQ(fakes_.Command({{"stream", Json::array({Json{{"text", "Hello from the shipped window."}},
                                                    Json{{"usage", Json::array({20, 7})}}})}})["ok"],
            true);
  auto env = this->env();
  env["DISPLAY"] = display();
  env["GDK_BACKEND"] = "x11";
  testing::Child app(DESKTOP_BINARY, {}, env);
  // The window appears once the page has drawn its first frame.
  std::string found;
  ASSERT_TRUE(eventually([&] {
    found = shell(display(), "xdotool search --onlyvisible --name '^Pelmora$'");
    return std::atol(found.c_str()) > 0;
  })) << app.Stderr();
  unsigned long xid = std::stoul(found);
  harness::Geometry win = harness::WindowGeometry(display(), xid);
  ASSERT_GT(win.w, 0) << "xdotool does not know the window";
  int wx = win.x, wy = win.y;
  // The pointer rests on the window (keyboard focus follows it without a window manager).
  shell(display(), "xdotool mousemove --sync " + std::to_string(wx + 40) + " " + std::to_string(wy + 400));
  // Waits until a region of the window shows something drawn and holds still
  // (two captures alike in a row).
  auto drawn = [&](const std::string& crop) {
    harness::Capture last;
    return eventually([&] {
      harness::Capture c = harness::CaptureWindow(display(), xid, crop);
      bool still = c.colours > 16 && c.signature == last.signature;
      last = c;
      return still;
    });
  };
  // The sign-in form is on screen below the title bar (until the sign-in
  // check answers, that area is plain background); its phone field has the focus.
  ASSERT_TRUE(drawn("+0+48")) << "the sign-in form never showed\n" << app.Stderr();
  // Phone, code, then past the send button to the terms box, back to the code.
  type("13800138000");
  key("Tab");
  type(fakes_.Code());
  key("Tab Tab space shift+Tab shift+Tab Return");
  Json verify;
  ASSERT_TRUE(eventually([&] { return !(verify = fakes_.Hosted("/v1/auth/sms/verify")).empty(); }))
      << "no sign-in reached the hosted service\n"
      << app.Stderr();
  EXPECT_NE(verify[0].value("phone", "").find("13800138000"), std::string::npos) << verify.dump();
  EXPECT_EQ(verify[0].value("code", ""), fakes_.Code()) << verify.dump();
  // Signed in: the workspace's sidebar fills the window's left edge (the
  // sign-in form stands in the middle) and its home composer takes the focus.
  ASSERT_TRUE(drawn("200x100000+0+48")) << "the workspace never showed\n" << app.Stderr();
  type("Say hello");
  key("Return");
  // The turn's streamed call (the title's call, not streamed, may come first).
  ASSERT_TRUE(eventually([&] { return !fakes_.Texts().empty(); })) << "no model call reached the chat service\n"
                                                                   << app.Stderr();
  EXPECT_EQ(fakes_.Texts(), Json::array({"Say hello"}));
  // The answer streams in and the turn folds: the window holds still.
  EXPECT_TRUE(drawn(""));
  EXPECT_GT(screenshot(display(), xid, "desktop-shipped-chat.png"), 16);
  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(), 0);
}

}  // namespace
}  // namespace pelmora::desktop
