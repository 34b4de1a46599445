/*
 * Tests the hosted sign-in session against a fake hosted service: SMS codes, the stored refresh
 * token and user record, access-token renewal near expiry, sign-out, damaged or unchangeable files
 * and refused addresses. Each test gets a fresh temporary folder as XDG_CONFIG_HOME, so
 * ConfigDir()/session.json lands inside it, plus a clock moved by hand through SetClock and a log
 * sink that keeps every line. open() builds a session on the fixture's file, and signedIn() adds a
 * successful Verify with the code the fake accepts. After each call the tests read the fake's
 * recorded requests and counters to check what went over the wire.
 */
#include "local/session.h"
#include "local/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "base/httpclient.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/eventually.h"
#include "testing/fake_hosted.h"
#include "testing/files.h"

namespace pelmora::local {
namespace {

using testing::EnvGuard;
using testing::Slurp;

namespace fs = std::filesystem;
using base::Json;
using testing::FakeHosted;

// A session file in a private configuration folder, a fake hosted service and a
// clock the test moves by hand.
class SessionTest : public ::testing::Test {
 protected:
  // These are the variables ConfigDir reads; SetUp overwrites XDG_CONFIG_HOME for every test.
  EnvGuard env_{"HOME", "XDG_CONFIG_HOME", "TMPDIR"};
  void SetUp() override {
    char tmpl[] = "/tmp/session_test.XXXXXX";
    // mkdtemp fills in the X's and creates the folder, so each test starts from an empty root of
    // its own.
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // The same path ConfigDir yields under this XDG_CONFIG_HOME, so NewSession, which uses the
    // default file, shares it with open().
    file_ = root_ / "config" / "Pelmora" / "session.json";
    // The clock starts at 1,000,000 s. It is atomic because Token runs on several threads in the
    // concurrency tests, and shared so the clock lambda keeps it alive.
    now_ = std::make_shared<std::atomic<int64_t>>(1'000'000);
    logs_ = std::make_shared<std::vector<std::string>>();
    auto logs = logs_;
    // The sink holds its own copy of the pointer, so it never reaches into the fixture itself.
    base::SetLogSink([logs](const std::string& line) { logs->push_back(line); });
  }
  void TearDown() override {
    // Detaches the sink so that lines logged after this test do not land in its vector.
    base::SetLogSink({});
    fs::remove_all(root_);
  }

  std::unique_ptr<Session> open(const std::string& api) {
    auto s = std::make_unique<Session>(api, file_.string());
    auto now = now_;
    // Seconds since the epoch, read at each call, so advance() moves every open session at once.
    s->SetClock([now] { return base::Time(std::chrono::seconds(now->load())); });
    return s;
  }
  void advance(int64_t seconds) { *now_ += seconds; }
  std::unique_ptr<Session> signedIn() {
    auto s = open(hosted_.URL());
    // EXPECT, not ASSERT: gtest's fatal assertions only work in functions that return void.
    EXPECT_EQ(s->Verify(ctx_, "+8613800000000", "123456").err, nullptr);
    return s;
  }

  FakeHosted hosted_;
  base::Ctx ctx_ = base::Background();
  fs::path root_, file_;
  std::shared_ptr<std::atomic<int64_t>> now_;
  std::shared_ptr<std::vector<std::string>> logs_;
};

// API() drops both trailing slashes, so the request target starts with a single "/".
TEST_F(SessionTest, SendCodePostsJsonToTheServiceWithoutDoubleSlash) {
  auto s = open(hosted_.URL() + "//");
  EXPECT_EQ(s->API(), hosted_.URL());
  ASSERT_EQ(s->SendCode(ctx_, "+8613800000000"), nullptr);
  auto reqs = hosted_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/auth/sms/send");
  EXPECT_EQ(reqs[0].body, "{\"phone\":\"+8613800000000\"}");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Client"), "native");
  // No sign-in yet, so no bearer is sent.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  EXPECT_EQ(hosted_.SentCodes(), std::vector<std::string>{"+8613800000000"});
  // The service's own code comes back unchanged.
  EXPECT_EQ(base::CodeOf(s->SendCode(ctx_, "")), "invalid_phone");
  EXPECT_FALSE(s->Status()["signed_in"].get<bool>());
}

TEST_F(SessionTest, VerifySignsInAndStoresRefreshTokenAndUser) {
  auto s = open(hosted_.URL());
  // A wrong code signs nothing in and writes no file. Status keys come out sorted, with a null
  // user.
  auto bad = s->Verify(ctx_, "+8613800000000", "000000");
  EXPECT_EQ(base::CodeOf(bad.err), "invalid_code");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(base::Encode(s->Status()), "{\"api\":\"" + hosted_.URL() + "\",\"signed_in\":false,\"user\":null}");

  auto ok = s->Verify(ctx_, "+8613800000000", "123456");
  ASSERT_EQ(ok.err, nullptr);
  std::string user = "{\"id\":\"user-1\",\"phone\":\"+8613800000000\"}";
  EXPECT_EQ(base::Encode(ok.value), "{\"api\":\"" + hosted_.URL() + "\",\"signed_in\":true,\"user\":" + user + "}");
  EXPECT_EQ(base::Encode(s->Status()), base::Encode(ok.value));
  auto me = hosted_.RequestsTo("/v1/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].Header("Authorization"), "Bearer at-1");
  // The user record is fetched with the new access token; that request carries no X-Client header,
  // unlike SendCode's.
  EXPECT_EQ(me[0].Header("X-Client"), "");

  // Only the refresh token and the user are stored, keys sorted; the access token stays in memory.
  EXPECT_EQ(Slurp(file_), "{\"refresh_token\":\"rt-1\",\"user\":" + user + "}");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The access token from the sign-in serves without a renewal.
  EXPECT_EQ(s->Token(ctx_).value, "at-1");
  EXPECT_EQ(hosted_.Refreshes(), 0);
}

TEST_F(SessionTest, FailingUserRecordStillSignsIn) {
  // /v1/me answers 500, so the user stays null while the sign-in itself succeeds and is saved.
  hosted_.SetMe(std::nullopt, 500);
  auto s = signedIn();
  EXPECT_TRUE(s->Status()["signed_in"].get<bool>());
  EXPECT_TRUE(s->Status()["user"].is_null());
  EXPECT_EQ(Slurp(file_), "{\"refresh_token\":\"rt-1\"}");
}

TEST_F(SessionTest, TokenRenewsWithinSixtySecondsOfExpiry) {
  // With no file and no sign-in, Token fails at once.
  EXPECT_EQ(base::CodeOf(open(hosted_.URL())->Token(ctx_).err), "signed_out");
  hosted_.SetExpiresIn(120);
  auto s = signedIn();
  // The token expires at 1,000,120 and now is 1,000,059: 61 s are left, more than the 60 s margin.
  advance(59);  // 61 s left
  EXPECT_EQ(s->Token(ctx_).value, "at-1");
  EXPECT_EQ(hosted_.Refreshes(), 0);
  // Now 1,000,060 leaves exactly 60 s. The margin is inclusive, so Token renews.
  advance(1);  // exactly 60 s left
  auto t = s->Token(ctx_);
  ASSERT_EQ(t.err, nullptr);
  EXPECT_EQ(t.value, "at-2");
  EXPECT_EQ(hosted_.Refreshes(), 1);
  auto reqs = hosted_.RequestsTo("/v1/auth/refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "{\"refresh_token\":\"rt-1\"}");
  // The renewal sends the refresh token in the body and no bearer header.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  // The answer carried no refresh token: the old one stays, in memory and on disk.
  EXPECT_EQ(Slurp(file_).substr(0, 28), "{\"refresh_token\":\"rt-1\",\"use");

  // From here the renewal answer carries a new refresh token, which replaces the stored one.
  hosted_.SetRotateRefresh(true);
  advance(1000);
  EXPECT_EQ(s->Token(ctx_).value, "at-3");
  EXPECT_EQ(Slurp(file_).substr(0, 28), "{\"refresh_token\":\"rt-3\",\"use");
}

TEST_F(SessionTest, ConcurrentCallersShareOneRenewal) {
  auto s = signedIn();
  advance(4000);  // expired
  auto gate = base::NewSignal();
  // The fake holds its answer to the first refresh until the gate fires.
  hosted_.HoldRefresh(gate);
  constexpr int kCallers = 8;
  std::vector<std::string> got(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) threads.emplace_back([&, i] { got[i] = s->Token(ctx_).value; });
  // Let the first renewal wait at the service until every caller has had time to queue.
  testing::Eventually([&] { return !hosted_.RequestsTo("/v1/auth/refresh").empty(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate->Fire();
  for (auto& t : threads) t.join();
  // One request for eight callers: the others waited for the renewal and took its token instead of
  // renewing again.
  EXPECT_EQ(hosted_.Refreshes(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "at-2");
}

TEST_F(SessionTest, ARenewalInFlightBlocksNothingElseAndASignOutDuringItHolds) {
  auto s = signedIn();
  advance(4000);  // expired
  auto gate = base::NewSignal();
  hosted_.HoldRefresh(gate);
  base::Result<std::string> got;
  std::thread renewal([&] { got = s->Token(ctx_); });
  // Polls for up to 6000 × 10 ms = 60 s.
  for (int i = 0; i < 6000 && hosted_.RequestsTo("/v1/auth/refresh").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hosted_.RequestsTo("/v1/auth/refresh").size(), 1u);
  // The renewal waits at the service: status and sign-out answer now.
  EXPECT_TRUE(s->Status()["signed_in"].get<bool>());
  EXPECT_EQ(s->Logout(ctx_), nullptr);
  EXPECT_FALSE(fs::exists(file_));
  gate->Fire();
  renewal.join();
  // The renewal that ends after the sign-out does not bring the sign-in back.
  EXPECT_EQ(base::CodeOf(got.err), "signed_out");
  EXPECT_FALSE(s->Status()["signed_in"].get<bool>());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SessionTest, RefusedRenewalSignsOutButOtherFailuresKeepTheSignIn) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // Text of a coded error is its code; otherwise it is the message.
    std::string want_text;  // error text (the code for coded errors)
    bool signed_in;
  };
  // A refusal here is an error answer that carries a non-empty error code; such answers sign out.
  // A status without a code, or an undecodable body, only fails the call and keeps the sign-in.
  std::vector<Case> cases = {
      {"refused", 401, "{\"error\":{\"code\":\"invalid_refresh_token\"}}", "signed_out", false},
      {"any other code", 403, "{\"error\":{\"code\":\"account_locked\"}}", "signed_out", false},
      {"status without code", 502, "bad gateway", "/v1/auth/refresh: status 502", true},
      {"empty code", 500, "{\"error\":{\"code\":\"\"}}", "/v1/auth/refresh: status 500", true},
      {"undecodable success", 200, "not json", "/v1/auth/refresh: invalid JSON", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so the check below reflects this case alone.
    fs::remove(file_);
    hosted_.FailRefresh(0, "");
    auto s = signedIn();
    // 4000 s later the access token has expired, so Token must renew.
    advance(4000);
    hosted_.FailRefresh(c.status, c.body);
    auto t = s->Token(ctx_);
    EXPECT_EQ(base::Text(t.err), c.want_text);
    EXPECT_EQ(s->Status()["signed_in"].get<bool>(), c.signed_in);
    EXPECT_EQ(fs::exists(file_), c.signed_in);
    if (!c.signed_in) {
      EXPECT_TRUE(s->Status()["user"].is_null());
    }
  }
}

TEST_F(SessionTest, UnreachableServiceIsNetworkAndKeepsTheSignIn) {
  // Leaves a stored sign-in in the file for the session opened below.
  signedIn();
  testing::HttpServer dead;
  std::string url = dead.URL();
  // A port that was just closed, so connections to it are refused.
  dead.Close();
  // Loaded from the file, so there is a refresh token but no access token, and Token must reach
  // the service.
  auto s = open(url);  // the stored sign-in, without an access token
  ASSERT_TRUE(s->Status()["signed_in"].get<bool>());
  EXPECT_EQ(base::CodeOf(s->Token(ctx_).err), "network");
  EXPECT_EQ(base::CodeOf(s->SendCode(ctx_, "+1")), "network");
  EXPECT_EQ(base::CodeOf(s->Verify(ctx_, "+1", "123456").err), "network");
  EXPECT_TRUE(s->Status()["signed_in"].get<bool>());
  EXPECT_TRUE(fs::exists(file_));

  // A cancelled context also counts as "network", even against a live service.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto live = open(hosted_.URL());
  EXPECT_EQ(base::CodeOf(live->Token(cctx).err), "network");
}

TEST_F(SessionTest, SignInSurvivesARestart) {
  signedIn();
  // The trailing slash is dropped, and the same file is loaded.
  auto again = open(hosted_.URL() + "/");
  EXPECT_TRUE(again->Status()["signed_in"].get<bool>());
  EXPECT_EQ(again->Status()["user"]["id"], "user-1");
  // No access token is stored: the first Token renews from the stored refresh token.
  auto t = again->Token(ctx_);
  ASSERT_EQ(t.err, nullptr);
  EXPECT_EQ(t.value, "at-2");
  EXPECT_TRUE(hosted_.ValidAccess(t.value));
  // No access token is stored, neither the first nor the renewed one.
  EXPECT_EQ(Slurp(file_).find("at-"), std::string::npos);
}

TEST_F(SessionTest, LogoutRevokesAndRemovesTheFile) {
  auto s = signedIn();
  ASSERT_EQ(s->Logout(ctx_), nullptr);
  // The refresh token is revoked at the service before the file goes.
  EXPECT_EQ(hosted_.LoggedOut(), std::vector<std::string>{"rt-1"});
  auto req = hosted_.RequestsTo("/v1/auth/logout");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, "{\"refresh_token\":\"rt-1\"}");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(s->Status()["signed_in"].get<bool>());
  EXPECT_EQ(base::CodeOf(s->Token(ctx_).err), "signed_out");

  size_t before = hosted_.Requests().size();
  // A second logout has no refresh token to revoke.
  EXPECT_EQ(s->Logout(ctx_), nullptr);  // signed out: nothing is sent
  EXPECT_EQ(hosted_.Requests().size(), before);
}

TEST_F(SessionTest, DamagedFileStartsSignedOutAndIsKeptAside) {
  // Not JSON, not an object, and a refresh_token that is not a string: each counts as damaged.
  for (std::string bad : {"{not json", "[1,2]", "{\"refresh_token\":42}"}) {
    SCOPED_TRACE(bad);
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << bad;
    // Removes the previous iteration's copy, so the ".bad" checks below see this one.
    fs::remove(file_.string() + ".bad");
    auto s = open(hosted_.URL());
    EXPECT_FALSE(s->Status()["signed_in"].get<bool>());
    // Loading leaves the damaged file in place, unchanged.
    EXPECT_EQ(Slurp(file_), bad);
    // A logout while signed out must not destroy it either.
    ASSERT_EQ(s->Logout(ctx_), nullptr);
    // The logout's save moves the damaged file aside instead of deleting it.
    EXPECT_EQ(Slurp(file_.string() + ".bad"), bad);
    ASSERT_EQ(s->Verify(ctx_, "+1", "123456").err, nullptr);
    // A later sign-in writes a new file and leaves the ".bad" copy alone.
    EXPECT_EQ(Slurp(file_.string() + ".bad"), bad);
    EXPECT_EQ(Slurp(file_).substr(0, 17), "{\"refresh_token\":");
  }
}

TEST_F(SessionTest, ConfigFilesAreReadOnlyWhenRegularAndAtMostTheLimit) {
  fs::path dir = root_ / "files";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool exists, ok;
    size_t size = 0;
  };
  std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, false, true},
      {"at the limit", [](const fs::path& p) { std::ofstream(p) << std::string(kConfigFileLimit, ' '); }, true, true,
       static_cast<size_t>(kConfigFileLimit)},
      {"a byte beyond", [](const fs::path& p) { std::ofstream(p) << std::string(kConfigFileLimit + 1, ' '); }, true,
       false},
      {"a link to a regular file",
       [&](const fs::path& p) {
         // A link is followed when it leads to a regular file: the 2 bytes of "{}" are read.
         std::ofstream(dir / "target") << "{}";
         fs::create_symlink(dir / "target", p);
       },
       true, true, 2},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true, false},
      {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, true, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, true, false},
  };
  int n = 0;
  // Cases that end in an error leave data empty, which is the default size 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir / ("file-" + std::to_string(n++));
    c.make(p);
    FileRead r = ReadWholeFile(p.string());
    EXPECT_EQ(r.exists, c.exists);
    EXPECT_EQ(r.err == nullptr, c.ok) << base::Text(r.err);
    EXPECT_EQ(r.data.size(), c.size);
  }
}

TEST_F(SessionTest, StoredFileThatCannotBeChangedIsReportedButMemoryFollows) {
  // A folder put in the file's place can be neither replaced nor removed.
  auto s = open(hosted_.URL());
  // Making file_/x turns file_ into a non-empty folder, so rename cannot replace it and remove
  // cannot delete it.
  fs::create_directories(file_ / "x");
  auto v = s->Verify(ctx_, "+8613800000000", "123456");
  EXPECT_NE(v.err, nullptr);
  // The save failure is an error with no code.
  EXPECT_EQ(base::CodeOf(v.err), "");
  EXPECT_TRUE(s->Status()["signed_in"].get<bool>());  // the in-memory sign-in stays
  EXPECT_EQ(s->Token(ctx_).value, "at-1");
  // Logout reports the failed removal, yet memory is cleared and the token is revoked.
  EXPECT_NE(s->Logout(ctx_), nullptr);
  EXPECT_FALSE(s->Status()["signed_in"].get<bool>());  // cleared all the same
  EXPECT_EQ(hosted_.LoggedOut(), std::vector<std::string>{"rt-1"});
}

TEST_F(SessionTest, PlainHttpToAnotherHostIsRefusedWhereTheServiceIsUsed) {
  // The program starts (replay mode and an own model key never call the
  // service); each call to the service fails instead, logged once.
  for (std::string bad : {"http://hosted.example.com", "ftp://127.0.0.1"}) {
    SCOPED_TRACE(bad);
    logs_->clear();
    // NewSession itself still succeeds; only calls to the service fail.
    auto r = NewSession(bad);
    ASSERT_EQ(r.err, nullptr);
    EXPECT_NE(r.value->urlError(), nullptr);
    base::Error sent = r.value->SendCode(ctx_, "+1");
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(base::Text(sent).find("PELMORA_API"), std::string::npos) << base::Text(sent);
    EXPECT_NE(r.value->Verify(ctx_, "+1", "123456").err, nullptr);
    size_t logged = 0;
    // Counted over two failing calls, the refusal is logged once.
    for (const auto& l : *logs_) logged += l.find("hosted service address refused") != std::string::npos;
    EXPECT_EQ(logged, 1u);
  }
  // https to any host, or http to a loopback host, is accepted; the trailing slash is dropped.
  for (std::string ok : {"https://hosted.example.com/", "http://127.0.0.1:9", "http://localhost:8080"}) {
    auto r = NewSession(ok);
    ASSERT_EQ(r.err, nullptr) << ok;
    EXPECT_EQ(r.value->urlError(), nullptr) << ok;
    EXPECT_FALSE(r.value->API().ends_with("/"));
  }
}

TEST_F(SessionTest, StaleTemporariesGoAndTheDamagedCopyIsPrivate) {
  fs::create_directories(file_.parent_path());
  fs::path dir = file_.parent_path();
  auto plant = [&](const std::string& name, int ageSeconds) {
    std::ofstream(dir / name) << "{\"refresh_token\":\"rt-left\"}";
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  };
  // The name is the file's name with a leading dot and a six-character suffix, the form
  // WritePrivateFile's temporaries take.
  plant(".session.json.aB3xYz", 3600);  // left by a kill during a save
  plant(".folders.json.Q1w2E3", 3600);
  // Too new to remove: another copy of the program may be saving it.
  plant(".session.json.fresh1", 0);       // another copy of the program saving right now
  // An eight-character suffix does not match the six-character form, so it is kept.
  plant(".session.json.toolong7", 3600);  // not a name of ours
  plant(".other.json.aB3xYz", 3600);
  std::ofstream(file_) << "{damaged";
  fs::permissions(file_, fs::perms(0644));
  auto s = open(hosted_.URL());
  // Folders clears the temporaries of folders.json; the session clears those of session.json.
  Folders folders((dir / "folders.json").string());
  EXPECT_FALSE(fs::exists(dir / ".session.json.aB3xYz"));
  EXPECT_FALSE(fs::exists(dir / ".folders.json.Q1w2E3"));
  EXPECT_TRUE(fs::exists(dir / ".session.json.fresh1"));
  EXPECT_TRUE(fs::exists(dir / ".session.json.toolong7"));
  EXPECT_TRUE(fs::exists(dir / ".other.json.aB3xYz"));
  ASSERT_EQ(s->Verify(ctx_, "+1", "123456").err, nullptr);
  struct stat st;
  ASSERT_EQ(::stat((file_.string() + ".bad").c_str(), &st), 0);
  // The damaged file was 0644; the copy moved aside at the sign-in's save is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SessionTest, TokensNeverReachTheLog) {
  auto s = signedIn();
  // The first Token renews successfully; the second meets a refused renewal and signs out. Both
  // paths may log.
  advance(4000);
  (void)s->Token(ctx_);
  hosted_.FailRefresh(401, "{\"error\":{\"code\":\"x\"}}");
  advance(4000);
  (void)s->Token(ctx_);
  for (const auto& line : *logs_) {
    // The fake's tokens begin with "at-" and "rt-", so any leaked token shows up here.
    EXPECT_EQ(line.find("at-"), std::string::npos) << line;
    EXPECT_EQ(line.find("rt-"), std::string::npos) << line;
  }
}

// A renewed token is accepted by the fake's model proxy.
TEST_F(SessionTest, TokenOpensTheModelProxy) {
  std::vector<std::string> seen;
  hosted_.SetChat([&](const testing::ServerRequest& r, testing::ResponseWriter& w) {
    seen.push_back(r.path);
    w.Send(200, "{\"ok\":true}");
  });
  auto s = signedIn();
  advance(4000);
  auto token = s->Token(ctx_);
  ASSERT_EQ(token.err, nullptr);
  base::HttpClient http;
  auto post = [&](const std::string& bearer) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = s->API() + "/v1/llm/chat/completions";
    req.headers.Add("Authorization", "Bearer " + bearer);
    req.body = "{}";
    return http.Do(ctx_, req).value.status;
  };
  EXPECT_EQ(post(token.value), 200);
  // A made-up bearer gets 401 and never reaches the handler, so seen holds a single path.
  EXPECT_EQ(post("made-up"), 401);
  EXPECT_EQ(seen, std::vector<std::string>{"/v1/llm/chat/completions"});
}

}  // namespace
}  // namespace pelmora::local
