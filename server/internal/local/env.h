// What the host needs to give the agent its local workspace: the tool
// environment bound to the folder of each thread, the six tools registered on
// it, the shell description for the computer note, and StopJobs (backend.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/interfaces.h"
#include "local/backend.h"
#include "sandbox/tools.h"

namespace pelmora::local {

// Maps a thread to the absolute path of its authorised folder.
using FolderResolver = std::function<base::Result<std::string>(const agent::Thread&)>;
// Probes a port on this computer: its address and HTTP status, 0 when nothing answers.
using PreviewFn = std::function<sandbox::PreviewProbe(const base::Ctx&, int port)>;

// The local environment: the local backend, the folder from resolve, the
// shell of this platform. Without preview, ProbePreview is used.
std::shared_ptr<sandbox::LocalEnv> NewEnv(FolderResolver resolve, PreviewFn preview = {});
// Registers shell, read_file, write_file, edit_file, preview and show_file on
// a new local environment; returns that environment.
std::shared_ptr<sandbox::LocalEnv> RegisterTools(agent::Tools& tools, FolderResolver resolve, PreviewFn preview = {});

// The shell's name shown to the model: "bash" (or "sh" where bash is missing).
std::string ShellName();
// One sentence on the shell for the system prompt's computer note.
std::string ShellNote();

// GET http://localhost:PORT/ with a 15 s limit: the address and its status, 0 when unreachable.
sandbox::PreviewProbe ProbePreview(const base::Ctx& ctx, int port);

}  // namespace pelmora::local
