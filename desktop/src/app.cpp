#include "app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "lines.h"
#include "policy.h"
#include "sidecar.h"
#include "update.h"
#include "window.h"

namespace pelmora::desktop {

namespace {

constexpr const char* kVersion = PELMORA_VERSION;
constexpr const char* kManifestPath = "/desktop/latest/latest.json";
// How long the server gets, after the end of its input, to end its turns and
// the commands it runs (its own end is bounded at about six seconds).
constexpr auto kServerGrace = std::chrono::milliseconds(7000);

[[noreturn]] void fatal(const std::string& what) {
  std::cerr << "failed to build Pelmora: " << what << std::endl;
  std::_Exit(1);
}

// The folder of the running executable.
std::optional<std::string> exeDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return p.substr(0, slash);
}

#ifdef PELMORA_TEST_BUILD
// The test build reports what it does as JSON lines on standard output and
// takes page scripts to run on standard input.
std::mutex outMu;
void testEvent(const base::Json& j) {
  std::lock_guard lk(outMu);
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}
int64_t sinceStartMs() {
  static auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
#endif

UpdaterSettings updaterSettings() {
  UpdaterSettings s;
  s.currentVersion = kVersion;
  std::string base = PELMORA_UPDATE_ENDPOINT;
  s.publicKey = PELMORA_UPDATE_PUBKEY;
#ifdef PELMORA_TEST_BUILD
  if (const char* e = std::getenv("PELMORA_TEST_UPDATE_ENDPOINT")) base = e;
  if (const char* k = std::getenv("PELMORA_TEST_UPDATE_PUBKEY")) s.publicKey = k;
  s.allowLoopbackHttp = true;
#endif
  while (!base.empty() && base.back() == '/') base.pop_back();
  s.endpoint = base.empty() ? "" : base + kManifestPath;
  return s;
}

struct App {
  WebWindow* window = nullptr;
  std::vector<std::string> argv;  // as the program was started, for a restart
  bool restart = false;           // the window closed to start the program again
  Sidecar* sidecar = nullptr;
  std::mutex pendingMu;  // PendingUpdate; never held together with the sidecar's lock
  std::optional<Release> pending;
  UpdaterSettings updater = updaterSettings();
};

// Fails the command unless args[key] is a string.
bool stringArg(const base::Json& args, const char* key, const char* command, const ReplyPtr& r, std::string& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    r->Reject(std::string("invalid args `") + key + "` for command `" + command + "`: expected a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

// The failure text for an address nothing on this system opens.
std::string cannotOpen(const std::string& url) { return "nothing on this computer can open " + url; }

// Opens an outside address with the desktop's handler for it, else with
// xdg-open; done gets "" or the failure text (on another thread for the
// xdg-open path, which waits for it).
void openWithTheSystem(const std::string& url, std::function<void(std::string)> done) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return done("");
  std::cerr << "pelmora: no handler opens " << url << " (" << (err ? err->message : "") << "): trying xdg-open\n";
  if (err) g_error_free(err);
  std::thread([url, done = std::move(done)] {
    const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
    gint status = 0;
    GError* e = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                         G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                                nullptr, nullptr, nullptr, nullptr, &status, &e);
    bool opened = ran && g_spawn_check_wait_status(status, nullptr);
    if (!opened) std::cerr << "pelmora: cannot open " << url << ": " << (e ? e->message : "xdg-open failed") << "\n";
    if (e) g_error_free(e);
    done(opened ? "" : cannotOpen(url));
  }).detach();
}

void openURL(const std::string& url, std::function<void(std::string)> done) {
#ifdef PELMORA_TEST_BUILD
  // The test build only reports the address, unless the test asks for the
  // system's opener.
  if (!std::getenv("PELMORA_TEST_SYSTEM_OPENER")) {
    testEvent({{"event", "open-url"}, {"url", url}});
    return done("");
  }
#endif
  openWithTheSystem(url, std::move(done));
}

void addCommands(App& app) {
  WebWindow& w = *app.window;
  w.AddCommand("agent_send", [&app](const base::Json& args, ReplyPtr r) {
    std::string line;
    if (!stringArg(args, "line", "agent_send", r, line)) return;
    std::string failure = app.sidecar->Send(line);
    if (failure.empty())
      r->Resolve(nullptr);
    else
      r->Reject(failure);
  });
  w.AddCommand("update_check", [&app](const base::Json&, ReplyPtr r) {
    std::thread([&app, r] {
      Updater up(app.updater);
      auto res = up.Check();
      if (!res.ok()) return r->Reject(base::Text(res.err));
      {
        std::lock_guard lk(app.pendingMu);
        app.pending = res.value;  // nothing found clears an earlier find
      }
      if (!res.value) return r->Resolve(nullptr);
      r->Resolve(UpdateInfo(*res.value));
    }).detach();
  });
  w.AddCommand("update_install", [&app](const base::Json&, ReplyPtr r) {
    std::optional<Release> rel;
    {
      std::lock_guard lk(app.pendingMu);
      rel.swap(app.pending);
    }
    if (!rel) return r->Reject("no pending update");
    std::thread([&app, r, rel = *rel] {
      Updater up(app.updater);
      auto res = up.Install(
          rel,
          [&app](uint64_t received, std::optional<uint64_t> total) {
            app.window->Emit("update-progress",
                             base::Json::array({received, total ? base::Json(*total) : base::Json(nullptr)}));
          },
          [&app] { app.sidecar->Stop(kServerGrace); });
      if (!res.ok()) return r->Reject(base::Text(res.err));
#ifdef PELMORA_TEST_BUILD
      testEvent({{"event", "installer-started"}, {"path", res.value}});
#endif
      std::fflush(nullptr);
      std::_Exit(0);
    }).detach();
  });

  auto simple = [&w](const char* name, std::function<void()> fn) {
    w.AddCommand(name, [fn](const base::Json&, ReplyPtr r) {
      fn();
      r->Resolve(nullptr);
    });
  };
  simple("desktop:show", [&w] { w.Show(); });
  simple("desktop:minimize", [&w] { w.Minimize(); });
  simple("desktop:toggle_maximize", [&w] { w.ToggleMaximize(); });
  simple("desktop:close", [&w] { w.Close(); });
  // The server is never started again on its own: after it has ended, the
  // page offers to start the whole program again.
  simple("desktop:restart", [&app, &w] {
    app.restart = true;
    w.Close();
  });
  simple("desktop:start_drag", [&w] { w.StartDrag(); });
  w.AddCommand("desktop:is_maximized", [&w](const base::Json&, ReplyPtr r) { r->Resolve(w.IsMaximized()); });
  w.AddCommand("desktop:version", [](const base::Json&, ReplyPtr r) { r->Resolve(kVersion); });
  w.AddCommand("desktop:set_zoom", [&w](const base::Json& args, ReplyPtr r) {
    auto it = args.find("factor");
    if (it == args.end() || !it->is_number() || it->get<double>() <= 0 || it->get<double>() > 10)
      return r->Reject("invalid args `factor` for command `desktop:set_zoom`: expected a positive number");
    w.SetZoom(it->get<double>());
    r->Resolve(nullptr);
  });
  w.AddCommand("desktop:pick_folder", [&w](const base::Json&, ReplyPtr r) { w.PickFolder(r); });
  w.AddCommand("desktop:confirm", [&w](const base::Json& args, ReplyPtr r) {
    std::string message;
    if (stringArg(args, "message", "desktop:confirm", r, message)) w.Confirm(message, r);
  });
  w.AddCommand("desktop:open_url", [&app](const base::Json& args, ReplyPtr r) {
    std::string url;
    if (!stringArg(args, "url", "desktop:open_url", r, url)) return;
    if (!IsExternalURL(url)) return r->Reject("only http, https, mailto and tel addresses can be opened");
    openURL(url, [&app, r](std::string failure) {
      if (failure.empty()) return r->Resolve(nullptr);
      app.window->Emit("open-url-failed", base::Json{{"message", failure}});
      r->Reject(failure);
    });
  });
  w.AddCommand("desktop:artifact_url", [&w](const base::Json& args, ReplyPtr r) {
    std::string html;
    if (stringArg(args, "html", "desktop:artifact_url", r, html)) r->Resolve(w.AddArtifact(std::move(html)));
  });
}

#ifdef PELMORA_TEST_BUILD
// {"id":N,"eval":"<async function body>"} runs in the page;
// {"id":N,"query":"window"} reports the window's state.
gboolean onControl(GIOChannel* ch, GIOCondition cond, gpointer data) {
  auto* app = static_cast<App*>(data);
  gchar* line = nullptr;
  gsize len = 0;
  GIOStatus st = G_IO_STATUS_NORMAL;
  if (cond & G_IO_IN) st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR || (!(cond & G_IO_IN) && (cond & G_IO_HUP))) {
    g_free(line);
    app->window->Close();  // the test has gone: so do we
    return G_SOURCE_REMOVE;
  }
  if (!line) return G_SOURCE_CONTINUE;
  auto msg = base::Parse(line);
  g_free(line);
  if (!msg.ok() || !msg.value.is_object()) return G_SOURCE_CONTINUE;
  base::Json id = msg.value.value("id", base::Json(nullptr));
  if (msg.value.contains("eval")) {
    app->window->EvalAsync(msg.value["eval"].get<std::string>(), [id](bool ok, std::string result) {
      base::Json out = {{"id", id}, {"ok", ok}};
      if (ok) {
        auto v = base::Parse(result);
        out["value"] = v.ok() ? v.value : base::Json(result);
      } else {
        out["error"] = result;
      }
      testEvent(out);
    });
  } else if (msg.value.value("query", "") == "window") {
    testEvent({{"id", id},
               {"ok", true},
               {"value",
                {{"visible", app->window->Visible()},
                 {"maximized", app->window->IsMaximized()},
                 {"xid", app->window->NativeId()},
                 {"running", app->sidecar->Running()}}}});
  }
  return G_SOURCE_CONTINUE;
}
#endif

}  // namespace

void RunApp(int argc, char** argv) {
#ifdef PELMORA_TEST_BUILD
  sinceStartMs();
#endif
  ::signal(SIGPIPE, SIG_IGN);
  // The update checks' HTTP client goes through these proxies.
  base::SetProxySettings(base::ProxySettingsFromEnvironment());
  static App app;
  app.argv.assign(argv, argv + argc);
  // One name towards the desktop: the identifier as the program's class,
  // the product name wherever a window or dialog shows one.
  g_set_prgname(kAppId);
  g_set_application_name("Pelmora");
  if (!gtk_init_check(&argc, &argv)) fatal("cannot open the display");

  WindowConfig cfg;
#ifdef PELMORA_DEV_FRONTEND
  cfg.devFrontend = true;
#endif
  // Addresses the window itself hands out (links, navigations): a failure
  // goes to the page as an event.
  cfg.openURL = [](const std::string& url) {
    openURL(url, [](std::string failure) {
      if (!failure.empty()) app.window->Emit("open-url-failed", base::Json{{"message", failure}});
    });
  };
#ifdef PELMORA_TEST_BUILD
  cfg.onShown = [] { testEvent({{"event", "shown"}, {"ms", sinceStartMs()}}); };
  cfg.onLoaded = [](const std::string& uri) { testEvent({{"event", "loaded"}, {"uri", uri}}); };
  cfg.onServed = [](const std::string& path) { testEvent({{"event", "served"}, {"path", path}}); };
  cfg.onCollected = [](double ms) { testEvent({{"event", "collected"}, {"ms", ms}}); };
  if (const char* page = std::getenv("PELMORA_TEST_START_PAGE")) cfg.startPage = page;
#endif
  // The update key is checked now, not when an update has been downloaded.
  if (auto err = app.updater.publicKey.empty() ? nullptr : CheckPublicKey(app.updater.publicKey))
    std::cerr << "pelmora: updates are off: " << base::Text(err) << std::endl;
  // The server and the module for the web process are files beside the
  // programs; without the module the page goes without the collections
  // after a turn.
  auto dir = exeDir();
  if (!dir) fatal("Failed to setup app: cannot find the program's own folder");
  if (std::filesystem::exists(*dir + "/web-extension/libpelmora-web-extension.so"))
    cfg.webExtensionDir = *dir + "/web-extension";
  else
    std::cerr << "pelmora: the module for the web process is missing; the page's memory is freed less often"
              << std::endl;
  app.window = new WebWindow(cfg);
  app.sidecar = new Sidecar({
      .emitLine =
          [](std::string line) {
            bool ended = EndsTurn(line);
            app.window->EmitText("agent", std::move(line));
            if (ended) app.window->CollectGarbageSoon();
          },
      .ended = [] { app.window->Emit("agent-ended", nullptr); },
      .log = nullptr,
  });
  addCommands(app);

  // Setup: start the server from this program's own folder.
  if (auto err = app.sidecar->Start(*dir + "/vusk", {"app-server"})) fatal("Failed to setup app: " + base::Text(err));

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        +[](gpointer) -> gboolean {
          app.window->Close();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
#ifdef PELMORA_TEST_BUILD
  GIOChannel* ch = g_io_channel_unix_new(0);
  g_io_add_watch(ch, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onControl, &app);
  testEvent({{"event", "started"}, {"pid", ::getpid()}});
#endif
  app.window->Load();
  gtk_main();

  // The application's exit: the server goes with it, and so does everything
  // it started (its commands, their children, background jobs), which it
  // ends itself at the end of its input.
  app.sidecar->Stop(kServerGrace);
  if (app.restart) {
#ifdef PELMORA_TEST_BUILD
    testEvent({{"event", "restarting"}});
#endif
    std::fflush(nullptr);
    std::vector<char*> args;
    for (auto& a : app.argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
    std::cerr << "pelmora: cannot start again: " << std::strerror(errno) << std::endl;
  }
#ifdef PELMORA_TEST_BUILD
  testEvent({{"event", "exit"}});
#endif
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pelmora::desktop
