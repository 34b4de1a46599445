// The desktop host: joins the engine to the user's own computer. It decides in
// which folder a thread works, writes the computer note of the system prompt,
// builds the local tool environment and answers the line-protocol methods of
// the desktop UI (files, opened folders, system information, sign-in).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/appserver.h"
#include "agent/engine.h"
#include "agent/memory/memory.h"
#include "base/httpclient.h"
#include "local/folders.h"
#include "local/session.h"
#include "sandbox/tools.h"

namespace pelmora::vusk {

class Host {
 public:
  Host(std::shared_ptr<local::Session> session, std::shared_ptr<local::Folders> folders);

  // Set once, right after the engine is created.
  void SetAgent(std::shared_ptr<agent::Agent> agent) { agent_ = std::move(agent); }

  // The folder a thread works in: its project's folder (a sub-agent without a
  // project uses its parent's), else the default working folder.
  base::Result<std::string> root(const agent::Thread& thread);
  // The engine's System setting: the default prompt, a blank line, the computer note.
  std::string system(const agent::Thread& thread);
  // The local tool environment: the local backend in root(thread), previews probed by probePreview.
  std::shared_ptr<sandbox::LocalEnv> localEnv();
  // GET http://localhost:PORT (at most limit, on top of ctx): the address and the
  // answer's status, 0 when nothing answers in time.
  sandbox::PreviewProbe probePreview(const base::Ctx& ctx, int port,
                                     std::chrono::nanoseconds limit = std::chrono::seconds(15));

  // The line-protocol hook: fs/list, fs/read, fs/write, folder/list, folder/open,
  // system/info, auth/status, auth/send_code, auth/verify, auth/logout and
  // project/delete (which also forgets the project's folders). Every other
  // method comes back unhandled.
  agent::RPCResult rpc(const base::Ctx& ctx, const std::string& method, const base::Json& params);
  // The same methods as rows of the line protocol's table; coreDelete is the
  // project/delete row they stand in front of (answered for a request without an id).
  std::vector<agent::Method> methods(const agent::Method* coreDelete);
  // Adds them to the server's table.
  void AddMethods(agent::AppServer& server);

  // Opens an absolute folder as a project (the same project for an equivalent path).
  base::Result<agent::Project> openFolder(const std::string& path);
  // Creates a project for every remembered folder and binds it (once, at start).
  void restoreFolders();

 private:
  base::Result<base::Json> fs(const base::Ctx& ctx, const std::string& method, const std::string& id,
                              const std::string& path, const std::string& content);
  base::Result<base::Json> deleteProject(const std::string& id);
  base::Json systemInfo();

  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<local::Session> session_;
  std::shared_ptr<local::Folders> folders_;
  std::shared_ptr<sandbox::Backend> backend_;
  std::shared_ptr<base::HttpClient> preview_http_;
};

// The note on this computer for the system prompt: platform, folder, shell rules.
std::string ComputerNote(const std::string& folder);
// Its fixed text with four "%s" fields: system, processor, folder, shell description.
const char* ComputerNoteFormat();

// Operating system and processor names of this build ("linux", "amd64").
const char* HostOS();
const char* HostArch();

}  // namespace pelmora::vusk
