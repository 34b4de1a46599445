#include "update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "sidecar.h"
#include "test_keys.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/http_server.h"

namespace pelmora::desktop {
namespace {

using base::Json;
using testkeys::Base64;
using testkeys::MinisignKey;

// Every pair of the list is compared, and the expected sign comes from the index order. The list
// holds the pre-release rules: a shorter identifier list sorts first (alpha < alpha.1), numeric
// identifiers sort numerically (beta.2 < beta.11) and before alphanumeric ones (alpha.1 <
// alpha.beta), and any pre-release sorts before its release (rc.1 < 0.3.2).
TEST(Update, VersionOrder) {
  const char* ascending[] = {"0.3.1",        "0.3.2-alpha",   "0.3.2-alpha.1", "0.3.2-alpha.beta",
                             "0.3.2-beta.2", "0.3.2-beta.11", "0.3.2-rc.1",    "0.3.2",
                             "0.3.10",       "0.4.0",         "1.0.0"};
  for (size_t i = 0; i < std::size(ascending); i++)
    for (size_t j = 0; j < std::size(ascending); j++) {
      auto a = ParseVersion(ascending[i]), b = ParseVersion(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // The result is held to exactly -1, 0 or 1, which is stricter than the header's negative,
      // zero or positive.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(CompareVersions(*a, *b), want) << ascending[i] << " vs " << ascending[j];
    }
  // A leading "v" is accepted and build metadata takes no part in the comparison.
  EXPECT_EQ(CompareVersions(*ParseVersion("v0.3.2+build.7"), *ParseVersion("0.3.2")), 0);
  // Refused: fewer or more than three parts, leading zeros in a number or in a numeric pre-release
  // identifier, an empty pre-release or build, a non-numeric part and a leading sign.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(ParseVersion(bad)) << bad;
}

// The output drops the hour's leading zero, trims trailing zeros from the fraction but keeps at
// least one digit (".250" gives ".25", none gives ".0"), and writes the offset with seconds, Z
// becoming +00:00:00. The February cases trace the leap rule: 2024 and 2000 have a 29th, while
// 2026 and 2100 (a century not divisible by 400) do not.
TEST(Update, DateText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"2026-05-01T09:05:00Z", "2026-05-01 9:05:00.0 +00:00:00"},
      {"2026-05-01T19:05:07.250Z", "2026-05-01 19:05:07.25 +00:00:00"},
      {"2026-05-01T00:00:00.000000001+08:00", "2026-05-01 0:00:00.000000001 +08:00:00"},
      {"2026-12-31t23:59:59-05:30", "2026-12-31 23:59:59.0 -05:30:00"},
      {"2026-05-01T09:05:00", nullptr},
      {"2026-13-01T09:05:00Z", nullptr},
      {"2026-05-01T24:00:00Z", nullptr},
      {"May 1 2026", nullptr},
      {"2026-05-01T09:05:00.Z", nullptr},
      {"2026-02-30T09:05:00Z", nullptr},
      {"2026-02-29T09:05:00Z", nullptr},
      {"2024-02-29T09:05:00Z", "2024-02-29 9:05:00.0 +00:00:00"},
      {"2100-02-29T09:05:00Z", nullptr},
      {"2000-02-29T09:05:00Z", "2000-02-29 9:05:00.0 +00:00:00"},
      {"2026-04-31T09:05:00Z", nullptr},
      {"2026-12-31T09:05:00Z", "2026-12-31 9:05:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto got = DateText(c.in);
    if (c.out) {
      // value_or turns a refused input into a readable mismatch instead of an exception from
      // value().
      EXPECT_EQ(got.value_or("<none>"), c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

// Covers the three manifest shapes: a platforms map, the installer-qualified key winning over the
// plain one, and url and signature at the top level. Failures are matched by a fragment of their
// error text, so each refusal has to name what was wrong.
TEST(Update, ManifestForms) {
  struct Case {
    const char* name;
    const char* manifest;
    const char* url;    // nullptr: an error is expected
    const char* error;  // part of the error text
  } cases[] = {
      {"platforms", R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://u/l","signature":"s"},
                         "windows-x86_64":{"url":"https://u/w","signature":"s"}}})",
       "https://u/l", ""},
      {"qualified key first",
       R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://u/plain","signature":"s"},
                         "linux-x86_64-installer":{"url":"https://u/qualified","signature":"s"}}})",
       "https://u/qualified", ""},
      {"single platform form", R"({"version":"0.4.0","url":"https://u/one","signature":"s"})", "https://u/one", ""},
      {"no entry for this platform",
       R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://u/w","signature":"s"}}})", nullptr,
       "linux-x86_64"},
      {"no signature", R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"https://u/l"}}})", nullptr,
       "signature"},
      {"bad version", R"({"version":"soon","url":"https://u/one","signature":"s"})", nullptr, "version"},
      {"bad date", R"({"version":"0.4.0","pub_date":"yesterday","url":"https://u/one","signature":"s"})", nullptr,
       "pub_date"},
      {"no object", R"(["0.4.0"])", nullptr, "object"},
  };
  for (const auto& c : cases) {
    // No platform is passed, so the lookup uses kPlatformKey.
    auto r = ParseManifest(Json::parse(c.manifest));
    if (c.url) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << base::Text(r.err);
      EXPECT_EQ(r.value.url, c.url) << c.name;
      EXPECT_EQ(r.value.signature, "s") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(base::Text(r.err).find(c.error), std::string::npos) << c.name << ": " << base::Text(r.err);
    }
  }
}

// Named codes give their own phrase. Unnamed ones fall back to their class (499 gives "Client
// Error", 599 gives "Server Error"), and anything past 5xx gives "Unknown Status".
TEST(Update, ReasonPhrases) {
  struct Case {
    int status;
    const char* phrase;
  } cases[] = {{302, "Found"},
               {404, "Not Found"},
               {418, "I'm a teapot"},
               {425, "Too Early"},
               {451, "Unavailable For Legal Reasons"},
               {508, "Loop Detected"},
               {499, "Client Error"},
               {599, "Server Error"},
               {700, "Unknown Status"}};
  for (const auto& c : cases) EXPECT_EQ(ReasonPhrase(c.status), c.phrase) << c.status;
}

TEST(Update, UpdateInfoKeysInOrder) {
  Release r;
  r.version = "0.4.0", r.current = "0.3.2", r.notes = "Faster & <better>", r.date = "2026-05-01 9:05:00.0 +00:00:00";
  EXPECT_EQ(
      UpdateInfoJSON(r),
      R"({"version":"0.4.0","current":"0.3.2","notes":"Faster \u0026 \u003cbetter\u003e","date":"2026-05-01 9:05:00.0 +00:00:00"})");
  Release bare{.version = "0.4.0", .current = "0.3.2"};
  EXPECT_EQ(UpdateInfoJSON(bare), R"({"version":"0.4.0","current":"0.3.2","notes":null,"date":null})");
}

// A fake update service on 127.0.0.1.
struct UpdateService {
  // Guards every field below, which the handlers read on the server's thread.
  std::mutex mu;
  std::string manifest;
  int manifestStatus = 200;
  std::string installer;
  bool announceLength = true;
  int downloadStatus = 200;
  uint64_t endless = 0;     // > 0: the download sends this many bytes of filler after the installer
  testing::HttpServer srv;  // last: stopped first, while what its handlers read still exists

  // Registers the manifest, the installer and a catch-all handler for redirects and 404s.
  UpdateService() {
    // The body is sent whatever the status, so a 500 still carries the last manifest.
    srv.Handle("GET", "/desktop/latest/latest.json", [this](const testing::ServerRequest&, testing::ResponseWriter& w) {
      std::lock_guard lk(mu);
      w.Send(manifestStatus, manifest);
    });
    // Copies its settings under the lock, then writes without holding it, so a set() on the test
    // thread does not wait for a long body.
    srv.Handle("GET", "/files/installer", [this](const testing::ServerRequest&, testing::ResponseWriter& w) {
      std::string body;
      bool length;
      int status;
      {
        std::lock_guard lk(mu);
        body = installer, length = announceLength, status = downloadStatus;
      }
      uint64_t filler;
      {
        std::lock_guard lk(mu);
        filler = endless;
      }
      // A non-200 answer carries only a short text body and never the installer.
      if (status != 200) return w.Send(status, "no", "text/plain");
      // Without a length the body is chunked, so the client gets no total and has to fall back to
      // the unannounced-size rules.
      if (length)
        w.WriteHead(200, {{"Content-Length", std::to_string(body.size())}});
      else
        w.WriteHead(200, {}, testing::Framing::Chunked);
      // 4096-byte writes make even a small installer arrive in several pieces.
      for (size_t off = 0; off < body.size(); off += 4096) w.Write(std::string_view(body).substr(off, 4096));
      std::string piece(1 << 16, 'x');
      // Filler goes out in 64 KiB pieces until the count is reached or a write fails, so a client
      // that stops reading ends the handler. For example, 112 MiB of filler takes at most 1792
      // writes.
      for (uint64_t sent = 0; sent < filler; sent += piece.size())
        if (!w.Write(piece)) break;  // the client gave up
    });
    // Redirects: /hop/N answers 302 to /hop/N-1, /hop/0 to the installer.
    // /off answers 302 to an address that is not https.
    srv.HandleAll([this](const testing::ServerRequest& req, testing::ResponseWriter& w) {
      if (req.path == "/off") {
        w.WriteHead(302, {{"Location", "ftp://127.0.0.1/installer"}, {"Content-Length", "0"}});
        return;
      }
      // rfind with position 0 is a prefix test: any path other than /off and /hop/N gets a 404.
      if (req.path.rfind("/hop/", 0) != 0) return w.Send(404, "{}");
      // /hop/N takes N+1 redirects. /hop/2 goes to /hop/1, then /hop/0, then the installer's
      // absolute address, so three 302s.
      int n = std::atoi(req.path.substr(5).c_str());
      std::string next = n == 0 ? srv.URL() + "/files/installer" : "/hop/" + std::to_string(n - 1);
      // The redirect carries a five-byte body, which the client has to read past or drop.
      w.WriteHead(302, {{"Location", next}, {"Content-Length", "5"}});
      w.Write("moved");
    });
  }
  // Changes what the service answers, under its lock (its handlers run on the server's thread).
  template <class F>
  void set(F change) {
    std::lock_guard lk(mu);
    change();
  }
  // Rebuilds the manifest from scratch, so each offer replaces any manifest or status text set
  // before.
  void offer(const std::string& version, const std::string& signature) {
    std::lock_guard lk(mu);
    manifest =
        Json{{"version", version},
             {"notes", "Notes"},
             {"pub_date", "2026-05-01T09:05:00Z"},
             {"platforms", {{"linux-x86_64", {{"url", srv.URL() + "/files/installer"}, {"signature", signature}}}}}}
            .dump();
  }
  // currentVersion 0.3.2 is the base that Check compares offers against, and allowLoopbackHttp
  // lets the updater use the service's plain http address.
  UpdaterSettings settings(const std::string& key) {
    return {.endpoint = srv.URL() + "/desktop/latest/latest.json",
            .publicKey = key,
            .currentVersion = "0.3.2",
            .allowLoopbackHttp = true};
  }
};

// Only a strictly newer version is offered: 0.3.2-rc.1 sorts below the running 0.3.2, while
// 0.3.3-beta.1 sorts above it.
TEST(Update, CheckAgainstTheService) {
  testing::TempDir d("pelmora-upd");
  MinisignKey key(d.path);
  UpdateService svc;
  Updater up(svc.settings(key.PublicKey()));
  struct Case {
    const char* version;
    bool found;
  } cases[] = {{"0.3.1", false}, {"0.3.2", false}, {"0.3.2-rc.1", false}, {"0.3.3-beta.1", true}, {"0.4.0", true}};
  for (const auto& c : cases) {
    // A placeholder signature is enough, because Check succeeds here without the signature being
    // checked.
    svc.offer(c.version, "sig");
    auto r = up.Check();
    ASSERT_TRUE(r.ok()) << c.version << ": " << base::Text(r.err);
    ASSERT_EQ(r.value.has_value(), c.found) << c.version;
    if (c.found) {
      EXPECT_EQ(r.value->version, c.version);
      EXPECT_EQ(r.value->current, "0.3.2");
      // The manifest's pub_date comes back in DateText form.
      EXPECT_EQ(r.value->date, "2026-05-01 9:05:00.0 +00:00:00");
    }
  }
  auto reqs = svc.srv.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("Accept"), "application/json");

  // A 500 gives the fixed fetch error, and a 200 with a body that is not JSON also fails.
  svc.set([&] { svc.manifestStatus = 500; });
  auto failed = up.Check();
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(base::Text(failed.err).find("Could not fetch a valid release JSON from the remote"), std::string::npos);
  svc.set([&] {
    svc.manifestStatus = 200;
    svc.manifest = "{not json";
  });
  EXPECT_FALSE(up.Check().ok());
}

// Both the endpoint and the download address have to be https unless allowLoopbackHttp is set and
// the host is loopback.
TEST(Update, AddressesMustBeHttps) {
  testing::TempDir d("pelmora-upd");
  MinisignKey key(d.path);
  auto s = UpdaterSettings{
      .endpoint = "http://updates.example.com/latest.json", .publicKey = key.PublicKey(), .currentVersion = "0.3.2"};
  auto r = Updater(s).Check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.err).find("https"), std::string::npos);
  // Loopback over plain http only where the build allows it for tests.
  s.endpoint = "http://127.0.0.1:1/latest.json";
  EXPECT_NE(base::Text(Updater(s).Check().err).find("https"), std::string::npos);
  s.allowLoopbackHttp = true;
  // With the flag set, the error, if any, no longer names https.
  EXPECT_EQ(base::Text(Updater(s).Check().err).find("https"), std::string::npos);
  // The download address is held to the same rule.
  s.allowLoopbackHttp = false;
  bool stopped = false;
  // The http download address is refused before stopServer would run. A null progress callback is
  // accepted.
  auto inst = Updater(s).Install({.url = "http://127.0.0.1:1/x", .signature = "s"}, nullptr, [&] { stopped = true; });
  EXPECT_FALSE(inst.ok());
  EXPECT_FALSE(stopped);
  // The placeholders are filled in from currentVersion and kPlatformKey, which is split into
  // target and arch.
  EXPECT_EQ(Updater({.endpoint = "https://h/{{current_version}}/{{target}}-{{arch}}", .currentVersion = "0.3.2"})
                .EndpointURL(),
            "https://h/0.3.2/linux-x86_64");
}

// An installer that records its arguments and where it ran, then the modes
// of its file and its folder as it runs.
std::string installerScript(const std::string& record) {
  // Writes the record to a .part file and renames it, so a reader polling for a non-empty record
  // never sees half of it. stat %a gives the octal modes of the script and of its folder.
  return "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; stat -c %a \"$0\" \"${0%/*}\"; } > '" + record + ".part' && mv '" +
         record + ".part' '" + record + "'\n";
}

// Waits (generously) until path is gone.
bool waitGone(const std::string& path) {
  // Polls for up to 400 times 50 ms, which is 20 s.
  for (int i = 0; i < 400; i++) {
    if (::access(path.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool waitForFile(const std::string& path) {
  return testing::Eventually([&] { return !testing::Slurp(path).empty(); });
}

// A large download reports its progress once per whole percent of its
// announced length (else at most every 100 ms), not once per piece, and
// always its end.
TEST(Update, ProgressOfALargeDownloadIsThinnedOut) {
  testing::TempDir d("pelmora-upd-big");
  MinisignKey key(d.path);
  UpdateService svc;
  svc.set([&] { svc.installer = "#!/bin/sh\n# " + std::string(24 << 20, 'x') + "\n"; });
  Updater up(svc.settings(key.PublicKey()));
  for (bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with its length" : "without its length");
    svc.set([&] { svc.announceLength = announce; });
    std::vector<uint64_t> seen;
    auto start = std::chrono::steady_clock::now();
    // A bad signature: downloaded, then refused.
    auto res = up.Install(
        {.url = svc.srv.URL() + "/files/installer", .signature = Base64("x")},
        [&](uint64_t n, std::optional<uint64_t>) { seen.push_back(n); }, nullptr);
    // The time taken bounds how many timed reports the unannounced download may make.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(res.ok());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), svc.installer.size());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Example: with a length of about 24 MiB, reports at least 1% apart give at most 101. Without
    // a length, a download taking 850 ms may make at most 2 + 8 = 10.
    if (announce)
      EXPECT_LE(seen.size(), 101u);
    else
      EXPECT_LE(seen.size(), 2u + static_cast<size_t>(took.count() / 100)) << took.count() << " ms";
  }
}

TEST(Update, InstallDownloadsVerifiesStopsTheServerAndStartsTheInstaller) {
  testing::TempDir d("pelmora-upd"), k2("pelmora-upd-other");
  MinisignKey key(d.path), other(k2.path);
  std::string record = d.path + "/record";
  UpdateService svc;
  // Large enough to arrive in several pieces.
  svc.set([&] { svc.installer = installerScript(record) + "# " + std::string(200000, 'x') + "\n"; });
  Updater up(svc.settings(key.PublicKey()));

  // Runs once with Content-Length and once chunked. progress is fresh on each pass, so its checks
  // cover that pass alone.
  for (bool announce : {true, false}) {
    svc.set([&] { svc.announceLength = announce; });
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
    // A signature by another key: refused before anything is stopped.
    bool stopped = false;
    auto bad = up.Install(
        {.url = svc.srv.URL() + "/files/installer", .signature = Base64(other.Sign(svc.installer))},
        [&](uint64_t n, std::optional<uint64_t> t) { progress.emplace_back(n, t); }, [&] { stopped = true; });
    ASSERT_FALSE(bad.ok());
    // The error has to start with the verification message, and stopServer must not have run.
    EXPECT_EQ(base::Text(bad.err).rfind("The signature verification failed", 0), 0u) << base::Text(bad.err);
    EXPECT_FALSE(stopped);
    // The 200 KB body comes in 4096-byte writes, so at least one report comes before the final
    // one.
    ASSERT_GE(progress.size(), 2u) << "announce=" << announce;
    uint64_t last = 0;
    for (auto& [n, t] : progress) {
      EXPECT_GT(n, last);
      last = n;
      if (announce)
        EXPECT_EQ(t, svc.installer.size());
      else
        EXPECT_FALSE(t);
    }
    EXPECT_EQ(last, svc.installer.size());
  }
  // An empty record means the installer never ran after either refused install.
  EXPECT_TRUE(testing::Slurp(record).empty());

  // A good signature: the server child is stopped, then the installer starts.
  Sidecar server({.emitLine = nullptr, .ended = nullptr, .log = [](const std::string&) {}});
  // Start returns null on success, and the sleeping child stands in for the server the updater has
  // to stop.
  ASSERT_EQ(server.Start("/bin/sleep", {"30"}), nullptr);
  bool stoppedBeforeStart = false;
  // The stopServer callback notes whether the record is still empty, which proves the installer
  // had not yet started, then kills the child.
  auto ok = up.Install({.url = svc.srv.URL() + "/files/installer", .signature = Base64(key.Sign(svc.installer))},
                       nullptr, [&] {
                         stoppedBeforeStart = testing::Slurp(record).empty();
                         server.Kill();
                       });
  ASSERT_TRUE(ok.ok()) << base::Text(ok.err);
  EXPECT_TRUE(stoppedBeforeStart);
  EXPECT_FALSE(server.Running());
  EXPECT_EQ(server.Send("x"), kAgentNotRunning);
  ASSERT_TRUE(waitForFile(record));
  // In a private folder under a fixed name, only ours, while it runs.
  EXPECT_EQ(testing::Slurp(record), ok.value + "\n--passive\n700\n700\n");
  // The folder is everything before the last slash, and the file is always named pelmora-installer
  // within it.
  std::string dir = ok.value.substr(0, ok.value.rfind('/'));
  EXPECT_EQ(ok.value.substr(dir.size()), "/pelmora-installer");
  // Once it has ended, neither the installer nor its folder is left.
  EXPECT_TRUE(waitGone(dir)) << dir;

  // A failed download names its status.
  svc.set([&] { svc.downloadStatus = 404; });
  // The download fails before the signature would be looked at, and the error spells out the
  // status with its reason phrase.
  auto missing = up.Install({.url = svc.srv.URL() + "/files/installer", .signature = "s"}, nullptr, nullptr);
  EXPECT_EQ(base::Text(missing.err), "Download request failed with status: 404 Not Found");
}

// The folder the updater puts its private folders in, for one test.
struct TempRoot {
  // root is built from dir.path, so it has to be declared after dir to be set after it.
  testing::TempDir dir{"pelmora-upd-tmp"};
  std::string old;
  bool had = false;
  std::string root = dir.path + "/tmp";
  TempRoot() {
    // Any earlier TMPDIR is kept so the destructor can put it back.
    if (const char* t = std::getenv("TMPDIR")) had = true, old = t;
    ::mkdir(root.c_str(), 0700);
    ::setenv("TMPDIR", root.c_str(), 1);
  }
  ~TempRoot() {
    if (had)
      ::setenv("TMPDIR", old.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // ls -A also shows hidden entries, so an empty listing means nothing at all was left.
  std::string Listing() {
    std::string out;
    if (FILE* p = ::popen(("ls -A '" + root + "'").c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
};

// VmHWM is the process's peak resident size in kB. stoull skips the spaces after the label, and a
// missing line gives 0.
uint64_t peakRSSKiB() {
  std::string status = testing::Slurp("/proc/self/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// Accepts the bare key line, the .pub text, that text in Base64, and the same Base64 with a
// trailing newline. Refuses a truncated key, Base64 text without a key, and the Base64 form
// missing its first character.
TEST(Update, PublicKeyForms) {
  testing::TempDir d("pelmora-upd");
  MinisignKey key(d.path);
  std::string wrapped = Base64(key.PublicKeyFile());
  // The form the build setting takes: one line. (Its length follows the
  // key id's digits, which the tool writes without leading zeros.)
  EXPECT_EQ(wrapped.find_first_of("\r\n"), std::string::npos);
  EXPECT_GE(wrapped.size(), 140u);
  for (const std::string& form : {key.PublicKey(), key.PublicKeyFile(), wrapped, wrapped + "\n"})
    EXPECT_EQ(CheckPublicKey(form), nullptr) << form;
  for (const std::string& bad : {std::string("RWQ"), Base64("untrusted comment: x\nnot a key\n"), wrapped.substr(1)})
    EXPECT_NE(base::Text(CheckPublicKey(bad)).find("invalid public key"), std::string::npos) << bad;
  EXPECT_NE(CheckPublicKey(""), nullptr);

  // A bad key stops a check before anything is requested.
  UpdateService svc;
  svc.offer("0.4.0", "sig");
  // A bad key fails the check before any request reaches the service.
  auto r = Updater(svc.settings("RWQ-not-a-key")).Check();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.err).find("invalid public key"), std::string::npos) << base::Text(r.err);
  EXPECT_TRUE(svc.srv.Requests().empty());
}

// /hop/4 means five redirects, exactly kMaxRedirects, and succeeds. /hop/5 means six and is
// refused.
TEST(Update, InstallWithTheWrappedKeyFollowingRedirects) {
  testing::TempDir d("pelmora-upd");
  MinisignKey key(d.path);
  TempRoot tmp;
  std::string record = d.path + "/record";
  UpdateService svc;
  svc.set([&] { svc.installer = installerScript(record); });
  // The key is passed in its Base64-wrapped .pub form.
  Updater up(svc.settings(Base64(key.PublicKeyFile())));
  std::string sig = Base64(key.Sign(svc.installer));

  auto ok = up.Install({.url = svc.srv.URL() + "/hop/" + std::to_string(kMaxRedirects - 1), .signature = sig}, nullptr,
                       [] {});
  ASSERT_TRUE(ok.ok()) << base::Text(ok.err);
  ASSERT_TRUE(waitForFile(record));
  EXPECT_EQ(testing::Slurp(record), ok.value + "\n--passive\n700\n700\n");
  EXPECT_TRUE(waitGone(ok.value.substr(0, ok.value.rfind('/'))));

  // One hop too many, and a redirect off https, are refused.
  auto tooMany =
      up.Install({.url = svc.srv.URL() + "/hop/" + std::to_string(kMaxRedirects), .signature = sig}, nullptr, [] {});
  EXPECT_NE(base::Text(tooMany.err).find("too many redirects"), std::string::npos) << base::Text(tooMany.err);
  auto off = up.Install({.url = svc.srv.URL() + "/off", .signature = sig}, nullptr, [] {});
  EXPECT_NE(base::Text(off.err).find("must use https"), std::string::npos) << base::Text(off.err);
  // After a finished install and two refusals, the temporary root is empty.
  EXPECT_EQ(tmp.Listing(), "");
}

// A bad signature and download statuses 500 and 418 must each fail without leaving anything in
// TMPDIR.
TEST(Update, FailedInstallsLeaveNothingBehind) {
  testing::TempDir d("pelmora-upd"), k2("pelmora-upd-other");
  MinisignKey key(d.path), other(k2.path);
  TempRoot tmp;
  UpdateService svc;
  svc.set([&] { svc.installer = installerScript(d.path + "/record"); });
  Updater up(svc.settings(key.PublicKey()));
  std::string url = svc.srv.URL() + "/files/installer";
  auto bad = up.Install({.url = url, .signature = Base64(other.Sign(svc.installer))}, nullptr, [] {});
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(tmp.Listing(), "");
  svc.set([&] { svc.downloadStatus = 500; });
  EXPECT_EQ(base::Text(up.Install({.url = url, .signature = "s"}, nullptr, [] {}).err),
            "Download request failed with status: 500 Internal Server Error");
  svc.set([&] { svc.downloadStatus = 418; });
  EXPECT_EQ(base::Text(up.Install({.url = url, .signature = "s"}, nullptr, [] {}).err),
            "Download request failed with status: 418 I'm a teapot");
  EXPECT_EQ(tmp.Listing(), "");
}

TEST(Update, EndlessDownloadWithoutLengthIsCutAt1GiB) {
  // The default cap is 1 GiB. The test lowers it to 96 MiB and has the service send 112 MiB of
  // filler.
  EXPECT_EQ(UpdaterSettings{}.maxUnannouncedDownload, uint64_t(1) << 30);
  // Crossed here with a lower cap, still well above what memory may grow by.
  const uint64_t cap = uint64_t(96) << 20;
  testing::TempDir d("pelmora-upd");
  MinisignKey key(d.path);
  TempRoot tmp;
  UpdateService svc;
  svc.set([&] {
    svc.installer = "#!/bin/sh\n";
    svc.announceLength = false;
    svc.endless = cap + (uint64_t(16) << 20);
  });
  UpdaterSettings settings = svc.settings(key.PublicKey());
  settings.maxUnannouncedDownload = cap;
  Updater up(settings);
  uint64_t before = peakRSSKiB();
  uint64_t last = 0;
  bool stopped = false;
  auto r = up.Install(
      {.url = svc.srv.URL() + "/files/installer", .signature = Base64(key.Sign(svc.installer))},
      [&](uint64_t n, std::optional<uint64_t> total) {
        last = n;
        EXPECT_FALSE(total);
      },
      [&] { stopped = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(base::Text(r.err).find("larger than 96 MiB without an announced length"), std::string::npos)
      << base::Text(r.err);
  EXPECT_FALSE(stopped);
  // The last report stays at or under the cap and is within 1 MiB of it, so the cut came at the
  // cap.
  EXPECT_LE(last, cap);
  EXPECT_GT(last, cap - (uint64_t(1) << 20));
  // The download went to disk, not to memory.
  EXPECT_LT(peakRSSKiB() - before, 64u * 1024) << "peak RSS grew by " << (peakRSSKiB() - before) << " KiB";
  EXPECT_EQ(tmp.Listing(), "");
  // The service is still there for the next try.
  svc.set([&] { svc.endless = 0; });
  // The server keeps answering after the client gave up on the filler.
  svc.offer("0.4.0", "sig");
  auto again = up.Check();
  EXPECT_TRUE(again.ok()) << base::Text(again.err);
}

}  // namespace
}  // namespace pelmora::desktop
