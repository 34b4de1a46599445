#include "cmd/vusk/host.h"

#include <cstdlib>
#include <exception>

#include "agent/titles.h"
#include "base/env.h"
#include "base/text.h"
#include "local/backend.h"
#include "local/env.h"
#include "local/paths.h"

namespace pelmora::vusk {

using agent::kLocalUserID;
using agent::RPCResult;
using base::Error;
using base::Json;
using base::Result;

namespace {

// The last element of a cleaned absolute path ("/" for the root).
std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  std::string last = path.substr(slash + 1);
  return last.empty() ? "/" : last;
}

// A member of the params; absent, null or of another type reads empty.
std::string param(const Json& params, const char* key) {
  std::string v;
  base::JsonReader(params).Str(key, v);
  return v;
}

Json empty() { return Json::object(); }

}  // namespace

const char* HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

const char* HostArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

const char* ComputerNoteFormat() {
  return "You are running on the user's own computer (%s/%s), inside the folder they authorized: %s\n"
         "\n"
         "Work like a senior engineer: inspect first, then change, run and verify. Always pass non-interactive flags "
         "(-y, --yes, CI=1).\n"
         "\n"
         "Rules:\n"
         "- In file tools, /workspace and relative paths refer to that folder; nothing outside it can be read or "
         "written.\n"
         "- shell runs %s, with the folder as working directory. Use relative paths in commands.\n"
         "- This is the user's real machine: no administrator (sudo) rights, no system-wide installs, no changes to "
         "system settings, and never delete files you did not create unless the user asks.\n"
         "- Long-running processes (dev servers, watchers) must use background=true; check their log file "
         "afterwards, then call preview with that port so the user sees http://localhost:<port> live.\n"
         "- Prefer edit_file for targeted changes and write_file for new files; read_file before editing.\n"
         "- Verify with real commands (build, tests) before claiming that something works.\n";
}

std::string ComputerNote(const std::string& folder) {
  // The four fields in order: system, processor, folder, shell description.
  const std::string fields[] = {HostOS(), HostArch(), folder, local::ShellNote()};
  std::string fmt = ComputerNoteFormat();
  std::string note;
  size_t next = 0, pos = 0;
  for (size_t at; (at = fmt.find("%s", pos)) != std::string::npos && next < 4; pos = at + 2) {
    note.append(fmt, pos, at - pos);
    note += fields[next++];
  }
  note.append(fmt, pos, std::string::npos);
  return note;
}

Host::Host(std::shared_ptr<local::Session> session, std::shared_ptr<local::Folders> folders)
    : session_(std::move(session)), folders_(std::move(folders)), backend_(std::make_shared<local::Backend>()),
      preview_http_(std::make_shared<base::HttpClient>()) {}

Result<std::string> Host::root(const agent::Thread& thread) {
  std::string pid = thread.project_id;
  if (pid.empty() && !thread.parent_id.empty() && agent_) {
    auto parent = agent_->options().store->Thread(kLocalUserID, thread.parent_id);
    if (parent.ok()) pid = parent.value.project_id;
  }
  return folders_->Root(pid);
}

std::string Host::system(const agent::Thread& thread) {
  std::string folder = root(thread).value;
  return agent::DefaultSystem(thread) + "\n\n" + ComputerNote(folder);
}

std::shared_ptr<sandbox::LocalEnv> Host::localEnv() {
  return local::NewEnv([this](const agent::Thread& t) { return root(t); },
                       [this](const base::Ctx& ctx, int port) { return probePreview(ctx, port); });
}

sandbox::PreviewProbe Host::probePreview(const base::Ctx& ctx, int port, std::chrono::nanoseconds limit) {
  sandbox::PreviewProbe probe{"http://localhost:" + std::to_string(port), 0};
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  base::HttpRequest req;
  req.url = probe.url;
  // Only the status matters: the transfer ends as soon as the headers are in.
  static const Error headersIn = base::NewError("headers in");
  int status = 0;
  // The outcome is the status seen in the head (0 when none came), not the transfer's result.
  (void)preview_http_->Do(
      c, req,
      [&](const base::HttpResponse& head) -> Error {
        status = head.status;
        return headersIn;
      },
      [](std::string_view) -> Error { return nullptr; });
  cancel();
  probe.status = status;
  return probe;
}

Json Host::systemInfo() {
  std::string home = base::EnvValue("HOME");
  std::string def = home.empty() ? std::string() : local::DefaultRoot().value;
  Json j = Json::object();
  j["arch"] = HostArch();
  j["default_folder"] = def;
  j["home"] = home;
  j["os"] = HostOS();
  j["shell"] = local::ShellName();
  return j;
}

std::vector<agent::Method> Host::methods(const agent::Method* coreDelete) {
  using Fn = std::function<Result<Json>(const base::Ctx&, const Json& params)>;
  std::vector<agent::Method> rows;
  // Host methods read their params leniently (no check) and answer a thrown
  // failure as an error of their own.
  auto row = [&rows](std::string name, Fn fn) {
    rows.push_back(agent::Method{std::move(name), nullptr, [fn = std::move(fn)](const agent::Call& c) -> Result<Json> {
                                   try {
                                     return fn(c.ctx, c.params);
                                   } catch (const std::exception& e) {
                                     return base::NewError(std::string("host: ") + e.what());
                                   }
                                 }});
  };
  for (const char* name : {"fs/list", "fs/read", "fs/write"})
    row(name, [this, name](const base::Ctx& ctx, const Json& p) {
      return fs(ctx, name, param(p, "id"), param(p, "path"), param(p, "content"));
    });
  row("folder/list", [this](const base::Ctx&, const Json&) -> Result<Json> {
    auto list = folders_->List();
    Json folders;  // null until a folder was remembered or opened
    if (list) {
      folders = Json::array();
      for (const auto& f : *list) folders.push_back(local::ToJSON(f));
    }
    return Json{{"folders", folders}};
  });
  row("folder/open", [this](const base::Ctx&, const Json& p) -> Result<Json> {
    auto proj = openFolder(param(p, "path"));
    if (proj.err) return proj.err;
    return agent::ToJSON(proj.value);
  });
  row("system/info", [this](const base::Ctx&, const Json&) -> Result<Json> { return systemInfo(); });
  row("auth/status", [this](const base::Ctx&, const Json&) -> Result<Json> { return session_->Status(); });
  row("auth/send_code", [this](const base::Ctx& ctx, const Json& p) {
    return agent::ReplyDone(session_->SendCode(ctx, base::TrimSpace(param(p, "phone"))));
  });
  row("auth/verify", [this](const base::Ctx& ctx, const Json& p) {
    return session_->Verify(ctx, base::TrimSpace(param(p, "phone")), base::TrimSpace(param(p, "code")));
  });
  row("auth/logout", [this](const base::Ctx& ctx, const Json&) { return agent::ReplyDone(session_->Logout(ctx)); });
  // project/delete also forgets the project's folders; without an id it is
  // the core method, params check included.
  std::optional<agent::Method> core;
  if (coreDelete) core = *coreDelete;
  row("project/delete", [this, core](const base::Ctx& ctx, const Json& p) -> Result<Json> {
    std::string id = param(p, "id");
    if (!id.empty()) return deleteProject(id);
    if (!core) return agent::ErrInvalidRequest;
    return agent::Invoke(*core, agent::Call{ctx, p});
  });
  return rows;
}

void Host::AddMethods(agent::AppServer& server) {
  for (auto& m : methods(server.Find("project/delete"))) server.Add(std::move(m));
}

RPCResult Host::rpc(const base::Ctx& ctx, const std::string& method, const Json& params) {
  if (method == "project/delete" && param(params, "id").empty()) return RPCResult{};
  for (const auto& m : methods(nullptr)) {
    if (m.name == method) return agent::Answer(m, agent::Call{ctx, params});
  }
  return RPCResult{};
}

// Deletes the project first and forgets its folders only once it is gone, so a
// request that names no real project never touches the folder list.
Result<Json> Host::deleteProject(const std::string& id) {
  if (Error err = agent_->options().store->DeleteProject(kLocalUserID, id)) return err;
  (void)folders_->RemoveProject(id);  // the project is gone; a folder list that could not be saved stays as it was
  return empty();
}

Result<Json> Host::fs(const base::Ctx& ctx, const std::string& method, const std::string& id, const std::string& path,
                      const std::string& content) {
  // A NUL would end the path early at the system call.
  if (path.find('\0') != std::string::npos) return agent::ErrInvalidRequest;
  auto thread = agent_->options().store->Thread(kLocalUserID, id);
  if (thread.err) return thread.err;
  auto dir = root(thread.value);
  if (dir.err) return dir.err;
  if (method == "fs/list") {
    auto l = backend_->List(ctx, dir.value, path);
    if (l.err) return l.err;
    return sandbox::ToJSON(l.value);
  }
  if (method == "fs/read") {
    auto data = backend_->ReadFile(ctx, dir.value, path);
    if (data.err) return data.err;
    if (static_cast<int64_t>(data.value.size()) > sandbox::kMaxFileSize) return base::CodeError("too_large");
    return Json{{"data", base::Base64(data.value)}};
  }
  auto w = backend_->WriteFile(ctx, dir.value, path, content);
  if (w.err) return w.err;
  return sandbox::ToJSON(w.value);
}

Result<agent::Project> Host::openFolder(const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return agent::ErrInvalidRequest;
  std::string clean = local::Clean(p);
  auto& store = *agent_->options().store;
  local::Folder found;
  // An entry left unbound at start (its project could not be made) gets a second,
  // bound entry on its first opening; later openings find that one.
  if (folders_->FindBound(clean, &found)) return store.Project(kLocalUserID, found.project_id);
  auto proj = agent_->CreateProject(kLocalUserID, lastElement(clean), "");
  if (proj.err) return proj.err;
  if (Error err = folders_->Add(clean, proj.value.id)) {
    // The folder could not be remembered: the new project goes again; its own
    // failure adds nothing to the one answered.
    (void)store.DeleteProject(kLocalUserID, proj.value.id);
    return err;
  }
  return proj.value;
}

void Host::restoreFolders() {
  auto list = folders_->List();
  if (!list) return;
  for (const auto& f : *list) {
    auto proj = agent_->CreateProject(kLocalUserID, lastElement(f.path), "");
    if (proj.ok()) folders_->Bind(f.path, proj.value.id);
  }
}

}  // namespace pelmora::vusk
