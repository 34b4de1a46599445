#include "cmd/vusk/host.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <exception>

#include "agent/titles.h"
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

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The last element of a cleaned absolute path ("/" for the root).
std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  std::string last = path.substr(slash + 1);
  return last.empty() ? "/" : last;
}

struct rpcParams {
  std::string ID, Path, Content, Phone, Code;
};

// Params that do not decode leave the fields they could not fill empty.
rpcParams decodeParams(const Json& params) {
  rpcParams p;
  if (params.is_null() || !params.is_object()) return p;
  base::JsonReader r(params);
  r.Str("id", p.ID).Str("path", p.Path).Str("content", p.Content).Str("phone", p.Phone).Str("code", p.Code);
  return p;
}

RPCResult answer(Result<Json> r) {
  RPCResult out;
  out.handled = true;
  out.err = r.err;
  if (!r.err) out.result = std::move(r.value);
  return out;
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
      previewHTTP_(std::make_shared<base::HttpClient>()) {}

Result<std::string> Host::root(const agent::Thread& thread) {
  std::string pid = thread.ProjectID;
  if (pid.empty() && !thread.ParentID.empty() && agent_) {
    auto parent = agent_->options().Store->Thread(kLocalUserID, thread.ParentID);
    if (parent.ok()) pid = parent.value.ProjectID;
  }
  return folders_->Root(pid);
}

std::string Host::system(const agent::Thread& thread) {
  std::string folder = root(thread).value;
  return agent::DefaultSystem(thread) + "\n\n" + ComputerNote(folder);
}

std::shared_ptr<sandbox::Env> Host::localEnv() {
  return local::NewEnv([this](const agent::Thread& t) { return root(t); },
                       [this](const base::Ctx& ctx, int port) { return probePreview(ctx, port); });
}

sandbox::PreviewProbe Host::probePreview(const base::Ctx& ctx, int port, std::chrono::nanoseconds limit) {
  sandbox::PreviewProbe probe{"http://localhost:" + std::to_string(port), 0};
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  base::HttpRequest req;
  req.URL = probe.url;
  // Only the status matters: the transfer ends as soon as the headers are in.
  static const Error headersIn = base::NewError("headers in");
  int status = 0;
  previewHTTP_->Do(
      c, req,
      [&](const base::HttpResponse& head) -> Error {
        status = head.Status;
        return headersIn;
      },
      [](std::string_view) -> Error { return nullptr; });
  cancel();
  probe.status = status;
  return probe;
}

Json Host::systemInfo() {
  const char* home = std::getenv("HOME");
  std::string def = (home && *home) ? local::DefaultRoot().value : std::string();
  Json j = Json::object();
  j["arch"] = HostArch();
  j["default_folder"] = def;
  j["home"] = home ? home : "";
  j["os"] = HostOS();
  j["shell"] = local::ShellName();
  return j;
}

RPCResult Host::rpc(const base::Ctx& ctx, const std::string& method, const Json& params) {
  try {
    rpcParams p = decodeParams(params);
    if (method == "fs/list" || method == "fs/read" || method == "fs/write")
      return answer(fs(ctx, method, p.ID, p.Path, p.Content));
    if (method == "folder/list") {
      auto list = folders_->List();
      Json folders;  // null until a folder was remembered or opened
      if (list) {
        folders = Json::array();
        for (const auto& f : *list) folders.push_back(local::ToJSON(f));
      }
      return answer(Json{{"folders", folders}});
    }
    if (method == "folder/open") {
      auto proj = openFolder(p.Path);
      if (proj.err) return answer(proj.err);
      return answer(agent::ToJSON(proj.value));
    }
    if (method == "system/info") return answer(systemInfo());
    if (method == "auth/status") return answer(session_->Status());
    if (method == "auth/send_code") {
      Error err = session_->SendCode(ctx, base::TrimSpace(p.Phone));
      return answer(err ? Result<Json>(err) : Result<Json>(empty()));
    }
    if (method == "auth/verify") return answer(session_->Verify(ctx, base::TrimSpace(p.Phone), base::TrimSpace(p.Code)));
    if (method == "auth/logout") {
      Error err = session_->Logout(ctx);
      return answer(err ? Result<Json>(err) : Result<Json>(empty()));
    }
    if (method == "project/delete" && !p.ID.empty()) return answer(deleteProject(p.ID));
  } catch (const std::exception& e) {
    return answer(base::NewError(std::string("host: ") + e.what()));
  }
  return RPCResult{};
}

// Deletes the project first and forgets its folders only once it is gone, so a
// request that names no real project never touches the folder list.
Result<Json> Host::deleteProject(const std::string& id) {
  if (Error err = agent_->options().Store->DeleteProject(kLocalUserID, id)) return err;
  folders_->RemoveProject(id);
  return empty();
}

Result<Json> Host::fs(const base::Ctx& ctx, const std::string& method, const std::string& id, const std::string& path,
                      const std::string& content) {
  // A NUL would end the path early at the system call.
  if (path.find('\0') != std::string::npos) return agent::ErrInvalidRequest;
  auto thread = agent_->options().Store->Thread(kLocalUserID, id);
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
    return Json{{"data", base64(data.value)}};
  }
  auto w = backend_->WriteFile(ctx, dir.value, path, content);
  if (w.err) return w.err;
  return sandbox::ToJSON(w.value);
}

Result<agent::Project> Host::openFolder(const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.empty() || p[0] != '/' || p.find('\0') != std::string::npos) return agent::ErrInvalidRequest;
  std::string clean = local::Clean(p);
  auto& store = *agent_->options().Store;
  local::Folder found;
  // An entry left unbound at start (its project could not be made) gets a second,
  // bound entry on its first opening; later openings find that one.
  if (folders_->FindBound(clean, &found)) return store.Project(kLocalUserID, found.ProjectID);
  auto proj = agent_->CreateProject(kLocalUserID, lastElement(clean), "");
  if (proj.err) return proj.err;
  if (Error err = folders_->Add(clean, proj.value.ID)) {
    store.DeleteProject(kLocalUserID, proj.value.ID);
    return err;
  }
  return proj.value;
}

void Host::restoreFolders() {
  auto list = folders_->List();
  if (!list) return;
  for (const auto& f : *list) {
    auto proj = agent_->CreateProject(kLocalUserID, lastElement(f.Path), "");
    if (proj.ok()) folders_->Bind(f.Path, proj.value.ID);
  }
}

}  // namespace pelmora::vusk
