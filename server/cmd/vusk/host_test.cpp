/*
 * Tests that drive the desktop host through the line protocol, one request line in and one reply
 * line out. Each test starts from a private temporary tree holding HOME, the configuration folder
 * and a work folder, a fresh in-memory store, a scripted model and a fake hosted sign-in service.
 * The fixture's start() builds the pieces in the order a program start needs: host, then agent,
 * then SetAgent, restoreFolders and AddMethods. Calling start() again stands for a restart, where
 * only files on disk survive.
 */
#include "cmd/vusk/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agent/appserver.h"
#include "agent/storage/store.h"
#include "agent/titles.h"
#include "local/env.h"
#include "testing/fake_hosted.h"
#include "testing/files.h"
#include "testing/scripted_model.h"

namespace pelmora::vusk {
namespace {

using testing::EnvGuard;
using testing::Slurp;

namespace fs = std::filesystem;
using base::Json;

// A host on a fresh store with private HOME and configuration folders, a fake
// hosted service, and the line protocol in front of it.
class HostTest : public ::testing::Test {
 protected:
  // These are the variables the tests change: SetUp points HOME and XDG_CONFIG_HOME into the
  // temporary tree, and one test empties HOME.
  EnvGuard env_{"HOME", "XDG_CONFIG_HOME", "TMPDIR"};
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/host_test.XXXXXX";
    tmp_ = ::mkdtemp(tmpl);
    // With HOME inside the tree, the default working folder (HOME/Pelmora, as later tests expect)
    // is created there too.
    home_ = tmp_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    // The last element "proj" becomes the project's name when this folder is opened.
    proj_ = tmp_ / "work" / "proj";
    fs::create_directories(proj_);
    // start() runs only after the variables are set, because the folder list is kept under the
    // configuration folder (config/Pelmora/folders.json, which one test blocks).
    start();
  }
  void TearDown() override { fs::remove_all(tmp_); }

  // (Re)starts the server pieces from the files on disk, like a program start.
  void start(std::string api = "") {
    // Each start gets a new empty store, so projects from an earlier start are gone and only the
    // folder list on disk carries over.
    store_ = agent::NewInMemoryStore();
    agent::Options o;
    o.store = store_;
    o.model = std::make_shared<testing::ScriptedModel>();
    o.target = "local";
    // An empty api means the fake hosted service; SignInWithoutNetwork passes the address of a
    // closed server instead.
    session_ = std::make_shared<local::Session>(api.empty() ? hosted_.URL() : api);
    folders_ = std::make_shared<local::Folders>();
    host_ = std::make_shared<Host>(session_, folders_);
    // The engine's system prompt comes from the host: the default prompt, a blank line, then the
    // computer note for the thread's folder.
    o.system = [h = host_.get()](const agent::Thread& t) { return h->system(t); };
    agent_ = agent::New(std::move(o));
    // This must come before restoreFolders and AddMethods, because both restoring and the host's
    // methods go through agent_.
    host_->SetAgent(agent_);
    // Creates a new project for every remembered path and binds it, so the bound ids differ on
    // each start.
    host_->restoreFolders();
    lines_.clear();
    server_ = std::make_shared<agent::AppServer>(agent_, [this](std::string_view l) { lines_.emplace_back(l); });
    // AddMethods first looks up the server's own project/delete, so the host row answers requests
    // with an id and hands the rest to that core row.
    host_->AddMethods(*server_);
  }

  // Sends one request line and returns its reply.
  Json call(const std::string& method, const Json& params = Json::object()) {
    Json req = Json::object();
    // Every request carries id 1, so every reply echoes id 1, as the exact encodings below expect.
    req["id"] = 1;
    req["method"] = method;
    req["params"] = params;
    lines_.clear();
    server_->HandleLine(base::Background(), base::Encode(req));
    // A request must produce exactly one line; on none, an empty Json is returned so the test
    // fails on its expectations instead of crashing.
    EXPECT_EQ(lines_.size(), 1u) << method;
    return lines_.empty() ? Json() : base::Parse(lines_.back()).value;
  }
  // The error code of a reply, or "" for a success.
  static std::string code(const Json& reply) {
    // Assumes an error reply always carries a string code; a success reply yields "".
    return reply.contains("error") ? reply["error"]["code"].get<std::string>() : "";
  }
  std::string openProject(const std::string& path) {
    Json r = call("folder/open", {{"path", path}});
    EXPECT_EQ(code(r), "") << path;
    // folder/open answers the project's JSON, whose id names the project.
    return r["result"].value("id", "");
  }
  std::string newThread(const std::string& projectID, const std::string& parentID = "") {
    agent::NewThread nt;
    nt.project_id = projectID;
    nt.parent_id = parentID;
    // Threads are made through the agent directly; an empty project id gives a thread with no
    // folder of its own.
    auto t = agent_->CreateThread(agent::kLocalUserID, nt);
    EXPECT_EQ(t.err, nullptr);
    return t.value.id;
  }

  testing::FakeHosted hosted_;
  fs::path tmp_, home_, proj_;
  std::shared_ptr<agent::InMemoryStore> store_;
  std::shared_ptr<local::Session> session_;
  std::shared_ptr<local::Folders> folders_;
  std::shared_ptr<Host> host_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<agent::AppServer> server_;
  std::vector<std::string> lines_;
};

TEST_F(HostTest, OpenFolderGivesOneProjectPerFolder) {
  // folder/list answers null, not an empty array, when nothing has been remembered or opened.
  EXPECT_EQ(base::Encode(call("folder/list")), "{\"id\":1,\"result\":{\"folders\":null}}");
  std::string id = openProject(proj_.string());
  ASSERT_FALSE(id.empty());
  auto p = store_->Project(agent::kLocalUserID, id);
  ASSERT_EQ(p.err, nullptr);
  EXPECT_EQ(p.value.name, "proj");
  // Equivalent spellings of the same folder find the same project.
  for (std::string same : {proj_.string() + "/", "  " + proj_.string() + "  ", tmp_.string() + "//work/./x/../proj"})
    EXPECT_EQ(openProject(same), id) << same;
  // After three equivalent spellings the list still holds one entry, because openFolder cleans the
  // path before looking for a bound entry.
  EXPECT_EQ(base::Encode(call("folder/list")["result"]),
            "{\"folders\":[{\"path\":\"" + proj_.string() + "\",\"project_id\":\"" + id + "\"}]}");
  // The file on disk stores paths only; project ids live just in memory.
  EXPECT_EQ(Slurp(folders_->file()), "[\n  \"" + proj_.string() + "\"\n]");
  EXPECT_EQ(store_->ListProjects(agent::kLocalUserID).value.size(), 1u);
}

TEST_F(HostTest, OpenFolderOfAnUnboundEntryAddsASecondOne) {
  // As left by a start whose project for the folder could not be made.
  ASSERT_EQ(folders_->Add(proj_.string(), ""), nullptr);
  // FindBound skips the entry without a project, so this opening creates a project and adds a
  // second, bound entry for the same path.
  std::string id = openProject(proj_.string());
  ASSERT_FALSE(id.empty());
  // The unbound entry is listed without a project_id member.
  EXPECT_EQ(base::Encode(call("folder/list")["result"]), "{\"folders\":[{\"path\":\"" + proj_.string() +
                                                             "\"},{\"path\":\"" + proj_.string() +
                                                             "\",\"project_id\":\"" + id + "\"}]}");
  // Later openings find the bound entry instead of adding a third.
  EXPECT_EQ(openProject(proj_.string()), id);
  EXPECT_EQ(Slurp(folders_->file()), "[\n  \"" + proj_.string() + "\",\n  \"" + proj_.string() + "\"\n]");
}

TEST_F(HostTest, OpenFolderRefusals) {
  std::ofstream(tmp_ / "file.txt") << "x";
  struct Case {
    Json params;
    std::string code;
  };
  // Empty, relative, non-object and NUL-bearing params are refused by openFolder before any
  // project exists; not_a_folder comes after CreateProject, from the folder list's Add, whose
  // failure makes openFolder delete the new project again.
  std::vector<Case> cases = {
      {{{"path", ""}}, "invalid_request"},
      {{{"path", "work/proj"}}, "invalid_request"},
      {Json("not an object"), "invalid_request"},
      {{{"path", (tmp_ / "file.txt").string()}}, "not_a_folder"},
      {{{"path", (tmp_ / "missing").string()}}, "not_a_folder"},
      {{{"path", proj_.string().substr(0, proj_.string().size() - 4) + "PROJ"}}, "not_a_folder"},  // case matters here
      {{{"path", proj_.string() + std::string("\0zzz", 4)}}, "invalid_request"},  // would open proj_ itself
  };
  for (const auto& c : cases) EXPECT_EQ(code(call("folder/open", c.params)), c.code) << c.params.dump();
  // No project is left behind by a refused folder.
  EXPECT_TRUE(store_->ListProjects(agent::kLocalUserID).value.empty());
  EXPECT_TRUE(call("folder/list")["result"]["folders"].is_null());
}

TEST_F(HostTest, FileMethodsRefuseNulPaths) {
  std::string thread = newThread(openProject(proj_.string()));
  std::ofstream(proj_ / "a.txt") << "keep";
  // The link points at a file that does not exist yet; the check at the end shows that no refused
  // write created it through the link.
  fs::create_symlink(tmp_ / "outside.txt", proj_ / "inlink");
  struct Case {
    std::string method;
    Json params;
  } cases[] = {
      {"fs/write", {{"id", thread}, {"path", std::string("a.txt\0zzz", 9)}, {"content", "x"}}},
      {"fs/write", {{"id", thread}, {"path", std::string("inlink\0x", 8)}, {"content", "x"}}},
      {"fs/read", {{"id", thread}, {"path", std::string("a.txt\0", 6)}}},
      {"fs/list", {{"id", thread}, {"path", std::string(".\0", 2)}}},
  };
  // fs refuses any NUL in the path before the thread is even looked up.
  for (const auto& c : cases) EXPECT_EQ(code(call(c.method, c.params)), "invalid_request") << c.method;
  EXPECT_EQ(Slurp((proj_ / "a.txt").string()), "keep");
  EXPECT_FALSE(fs::exists(tmp_ / "outside.txt"));
}

TEST_F(HostTest, AFailedSaveOfTheFolderListKeepsNoEntry) {
  // folders.json cannot be replaced while a folder stands in its place.
  fs::create_directories(tmp_ / "config" / "Pelmora" / "folders.json");
  // A directory named folders.json makes Add fail with "internal"; openFolder then deletes the
  // project it made, leaving neither a project nor an entry.
  EXPECT_EQ(code(call("folder/open", {{"path", proj_.string()}})), "internal");
  EXPECT_TRUE(store_->ListProjects(agent::kLocalUserID).value.empty());
  EXPECT_TRUE(call("folder/list")["result"]["folders"].is_null());
  // Once saving works again the folder opens normally.
  fs::remove(tmp_ / "config" / "Pelmora" / "folders.json");
  std::string id = openProject(proj_.string());
  EXPECT_FALSE(id.empty());
  // Once saved, the folder opens to the same project twice.
  EXPECT_EQ(openProject(proj_.string()), id);
}

TEST_F(HostTest, RememberedFoldersComeBackAsProjectsAfterARestart) {
  fs::create_directories(tmp_ / "work" / "other");
  std::string before = openProject(proj_.string());
  openProject((tmp_ / "work" / "other").string());
  // A new store and host from the same files, as after a program restart.
  start();
  auto projects = store_->ListProjects(agent::kLocalUserID).value;
  ASSERT_EQ(projects.size(), 2u);
  Json list = call("folder/list")["result"]["folders"];
  ASSERT_EQ(list.size(), 2u);
  // Entries come back in the order they were first opened.
  EXPECT_EQ(list[0]["path"], proj_.string());
  std::string restored = list[0]["project_id"];
  EXPECT_NE(restored, before);  // project ids are never stored
  EXPECT_EQ(store_->Project(agent::kLocalUserID, restored).value.name, "proj");
  // Opening the folder again finds the bound entry made at restore.
  EXPECT_EQ(openProject(proj_.string()), restored);
}

TEST_F(HostTest, ProjectDeleteForgetsOnlyARealProjectsFolders) {
  std::string id = openProject(proj_.string());
  // An unbound entry, as left by a restore whose project could not be made.
  fs::create_directories(tmp_ / "work" / "loose");
  ASSERT_EQ(folders_->Add((tmp_ / "work" / "loose").string(), ""), nullptr);

  // Without an id, or with an empty one, the core project/delete answers; an unknown id goes to
  // deleteProject, whose store failure returns before RemoveProject, so both folder entries stay.
  for (Json params : {Json::object(), Json{{"id", ""}}, Json{{"id", "no-such-project"}}}) {
    EXPECT_EQ(code(call("project/delete", params)), "not_found") << params.dump();
    EXPECT_EQ(call("folder/list")["result"]["folders"].size(), 2u) << params.dump();
  }
  // A numeric id reads as empty, so the core row and its own params check answer invalid_request.
  EXPECT_EQ(code(call("project/delete", {{"id", 5}})), "invalid_request");

  Json r = call("project/delete", {{"id", id}});
  EXPECT_EQ(base::Encode(r), "{\"id\":1,\"result\":{}}");
  EXPECT_EQ(store_->Project(agent::kLocalUserID, id).err, agent::ErrNotFound);
  // Only the project's folder is forgotten; the unbound entry stays.
  Json list = call("folder/list")["result"]["folders"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], (tmp_ / "work" / "loose").string());
  EXPECT_TRUE(fs::is_directory(proj_));  // the folder itself stays

  // Removing by an empty project id leaves the unbound entry in place as well.
  ASSERT_EQ(folders_->RemoveProject(""), nullptr);
  EXPECT_EQ(call("folder/list")["result"]["folders"].size(), 1u);
}

TEST_F(HostTest, FileMethodsWorkInsideTheThreadsFolder) {
  std::string thread = newThread(openProject(proj_.string()));
  Json w = call("fs/write", {{"id", thread}, {"path", "src/a.txt"}, {"content", "one\ntwo\n"}});
  ASSERT_EQ(code(w), "") << w.dump();
  EXPECT_EQ(w["result"]["kind"], "add");
  // A new file's diff compares against nothing: hunk -0,0 and every line added.
  EXPECT_EQ(w["result"]["diff"], "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ(Slurp(proj_ / "src" / "a.txt"), "one\ntwo\n");
  // The /workspace prefix names the same folder, so this write of an existing file is an update.
  w = call("fs/write", {{"id", thread}, {"path", "/workspace/src/a.txt"}, {"content", "one\n"}});
  EXPECT_EQ(w["result"]["kind"], "update");

  EXPECT_EQ(base::Encode(call("fs/read", {{"id", thread}, {"path", "src/a.txt"}})["result"]),
            "{\"data\":\"b25lCg==\"}");
  std::ofstream(proj_ / "B.md") << "12345";
  EXPECT_EQ(base::Encode(call("fs/list", {{"id", thread}, {"path", ""}})["result"]),
            "{\"entries\":[{\"name\":\"src\",\"type\":\"dir\"},{\"name\":\"B.md\",\"type\":\"file\",\"size\":5}]}");

  struct Case {
    const char* method;
    Json params;
    std::string code;
  };
  // Paths leaving the folder give outside_folder; missing files give internal; an unknown thread,
  // or params that are not an object (the id reads empty), give not_found.
  std::vector<Case> cases = {
      {"fs/read", {{"id", thread}, {"path", "../outside.txt"}}, "outside_folder"},
      {"fs/write", {{"id", thread}, {"path", "/etc/x"}, {"content", "x"}}, "outside_folder"},
      {"fs/list", {{"id", thread}, {"path", "a/../../.."}}, "outside_folder"},
      {"fs/read", {{"id", thread}, {"path", "missing.txt"}}, "internal"},
      {"fs/list", {{"id", thread}, {"path", "missing"}}, "internal"},
      {"fs/read", {{"id", "no-such-thread"}, {"path", "B.md"}}, "not_found"},
      {"fs/list", Json("not an object"), "not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(call(c.method, c.params)), c.code) << c.method << " " << c.params.dump();
  EXPECT_FALSE(fs::exists(tmp_ / "work" / "outside.txt"));
}

TEST_F(HostTest, ReadLimitIsFourMebibytes) {
  std::string thread = newThread(openProject(proj_.string()));
  std::ofstream(proj_ / "exact.bin", std::ios::binary) << std::string(4194304, 'a');
  std::ofstream(proj_ / "over.bin", std::ios::binary) << std::string(4194305, 'a');
  Json ok = call("fs/read", {{"id", thread}, {"path", "exact.bin"}});
  ASSERT_EQ(code(ok), "");
  // Base64 turns each 3 bytes into 4 characters: 4194304 bytes round up to 1398102 groups, so
  // 5592408 characters.
  EXPECT_EQ(ok["result"]["data"].get<std::string>().size(), 4u * ((4194304 + 2) / 3));
  // The size check follows the read: 4194305 bytes is one over kMaxFileSize.
  EXPECT_EQ(code(call("fs/read", {{"id", thread}, {"path", "over.bin"}})), "too_large");
}

TEST_F(HostTest, ThreadsWithoutAFolderUseTheParentsOrTheDefault) {
  std::string pid = openProject(proj_.string());
  std::string lead = newThread(pid);
  // A child thread without a project uses its parent's project, so its files land in proj_.
  std::string child = newThread("", lead);
  // A thread with neither project nor parent works in the default folder, HOME/Pelmora.
  std::string loose = newThread("");
  call("fs/write", {{"id", child}, {"path", "from-child.txt"}, {"content", "c"}});
  EXPECT_TRUE(fs::exists(proj_ / "from-child.txt"));
  call("fs/write", {{"id", loose}, {"path", "from-loose.txt"}, {"content", "l"}});
  EXPECT_TRUE(fs::exists(home_ / "Pelmora" / "from-loose.txt"));

  auto t = store_->Thread(agent::kLocalUserID, child).value;
  EXPECT_EQ(host_->root(t).value, proj_.string());
  std::string sys = host_->system(t);
  EXPECT_EQ(sys, agent::DefaultSystem(t) + "\n\n" + ComputerNote(proj_.string()));
  // The expected linux/amd64 pair assumes the tests run on such a build.
  EXPECT_NE(sys.find("own computer (linux/amd64), inside the folder they authorized: " + proj_.string() + "\n"),
            std::string::npos);
  EXPECT_NE(sys.find("- shell runs " + local::ShellNote() + ", with the folder"), std::string::npos);
  EXPECT_EQ(sys.find("PowerShell"), std::string::npos);

  // The note's own text is fixed at 976 bytes around its four fields; a folder
  // that looks like a field is taken as it is.
  std::string fmt = ComputerNoteFormat();
  // 976 bytes of fixed text around the four %s fields.
  EXPECT_EQ(fmt.size(), 976u);
  EXPECT_EQ(fmt.rfind("You are running on the user's own computer (%s/%s), inside the folder they authorized: %s\n", 0),
            0u);
  EXPECT_NE(fmt.find("\n- shell runs %s, with the folder as working directory. Use relative paths in commands.\n"),
            std::string::npos);
  std::string odd = "/w/%s";
  // Each of the four two-byte fields (8 bytes) is replaced by "linux" (5), "amd64" (5), the folder
  // and the shell note; the %s inside the folder stays because ComputerNote searches the format,
  // not the note being built.
  EXPECT_EQ(ComputerNote(odd).size(), fmt.size() - 8 + 5 + 5 + odd.size() + local::ShellNote().size());
  EXPECT_NE(ComputerNote(odd).find("authorized: /w/%s\n"), std::string::npos);
}

TEST_F(HostTest, SystemInfoDescribesThisComputer) {
  Json r = call("system/info")["result"];
  std::string def = (home_ / "Pelmora").string();
  EXPECT_EQ(base::Encode(r), "{\"arch\":\"amd64\",\"default_folder\":\"" + def + "\",\"home\":\"" + home_.string() +
                                 "\",\"os\":\"linux\",\"shell\":\"" + local::ShellName() + "\"}");
  // system/info reports the default folder, and it exists as a directory once the call has run.
  EXPECT_TRUE(fs::is_directory(def));
  ::setenv("HOME", "", 1);
  r = call("system/info")["result"];
  EXPECT_EQ(r["home"], "");
  EXPECT_EQ(r["default_folder"], "");
}

TEST_F(HostTest, SignInMethods) {
  std::string api = hosted_.URL();
  EXPECT_EQ(base::Encode(call("auth/status")["result"]), "{\"api\":\"" + api + "\",\"signed_in\":false,\"user\":null}");
  // The phone is trimmed before it reaches the hosted service.
  EXPECT_EQ(base::Encode(call("auth/send_code", {{"phone", " +8613800000000 "}})), "{\"id\":1,\"result\":{}}");
  EXPECT_EQ(hosted_.SentCodes(), std::vector<std::string>{"+8613800000000"});
  EXPECT_EQ(code(call("auth/verify", {{"phone", "+8613800000000"}, {"code", "999999"}})), "invalid_code");

  // Phone and code are both trimmed, as the request body to the verify endpoint shows.
  Json v = call("auth/verify", {{"phone", "\t+8613800000000 "}, {"code", " 123456\n"}});
  ASSERT_EQ(code(v), "") << v.dump();
  EXPECT_EQ(v["result"]["signed_in"], true);
  EXPECT_EQ(v["result"]["user"]["id"], "user-1");
  auto verify = hosted_.RequestsTo("/v1/auth/sms/verify");
  EXPECT_EQ(verify.back().body, "{\"phone\":\"+8613800000000\",\"code\":\"123456\"}");
  EXPECT_EQ(call("auth/status")["result"], v["result"]);
  EXPECT_EQ(session_->Token(base::Background()).value, "at-1");

  EXPECT_EQ(base::Encode(call("auth/logout")), "{\"id\":1,\"result\":{}}");
  EXPECT_EQ(call("auth/status")["result"]["signed_in"], false);
  EXPECT_EQ(hosted_.LoggedOut(), std::vector<std::string>{"rt-1"});

  // A stored sign-in that cannot be removed: "internal", and signed out all the same.
  call("auth/verify", {{"phone", "+8613800000000"}, {"code", "123456"}});
  fs::remove(session_->file());
  // A non-empty directory where the sign-in file was makes its removal fail.
  fs::create_directories(fs::path(session_->file()) / "x");
  // Logout answers "internal", yet the status below shows the session signed out all the same.
  EXPECT_EQ(code(call("auth/logout")), "internal");
  EXPECT_EQ(call("auth/status")["result"]["signed_in"], false);
}

TEST_F(HostTest, SignInWithoutNetwork) {
  testing::HttpServer dead;
  std::string url = dead.URL();
  // Closing the server leaves an address where nothing listens, so sign-in calls fail with
  // "network".
  dead.Close();
  start(url);
  EXPECT_EQ(code(call("auth/send_code", {{"phone", "+1"}})), "network");
  EXPECT_EQ(code(call("auth/verify", {{"phone", "+1"}, {"code", "123456"}})), "network");
}

TEST_F(HostTest, PreviewProbeReportsTheStatusOrZero) {
  testing::HttpServer dev;
  dev.Handle("GET", "/", [](const testing::ServerRequest&, testing::ResponseWriter& w) {
    // Any status counts, 404 included; the probe stops once the headers arrive and never waits for
    // the body.
    w.WriteHead(404, {{"Content-Type", "text/event-stream"}});
    w.Write("data: endless\n\n");
    w.Stall();  // a body that never ends does not hold the probe
  });
  auto env = host_->localEnv();
  ASSERT_TRUE(env->preview);
  auto got = env->preview(base::Background(), dev.Port());
  EXPECT_EQ(got.url, "http://localhost:" + std::to_string(dev.Port()));
  EXPECT_EQ(got.status, 404);

  testing::HttpServer silent;
  silent.Handle("GET", "/", [](const testing::ServerRequest&, testing::ResponseWriter& w) { w.Stall(); });
  auto start = std::chrono::steady_clock::now();
  // The silent server sends no headers, so the 200 ms limit ends the probe with status 0.
  EXPECT_EQ(host_->probePreview(base::Background(), silent.Port(), std::chrono::milliseconds(200)).status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  int port = silent.Port();
  silent.Close();
  // With nothing listening, the connection fails at once, long before the default 15-second limit.
  EXPECT_EQ(host_->probePreview(base::Background(), port).status, 0);  // nothing listens: at once
}

TEST_F(HostTest, OtherMethodsPassThrough) {
  // rpc matches method names exactly, so a differently cased name is left unhandled like any
  // unknown one.
  for (const char* m : {"thread/list", "project/list", "memory/list", "fs/unknown", "Folder/List"}) {
    auto r = host_->rpc(base::Background(), m, Json::object());
    EXPECT_FALSE(r.handled) << m;
  }
  // project/delete without an id is left to the core method, so rpc reports it unhandled.
  EXPECT_FALSE(host_->rpc(base::Background(), "project/delete", Json::object()).handled);
  // Methods the host does not define are still answered by the server's core table.
  EXPECT_EQ(code(call("project/create", {{"name", "plain"}})), "");
}

}  // namespace
}  // namespace pelmora::vusk
