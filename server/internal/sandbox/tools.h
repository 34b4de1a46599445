// The six workspace tools (shell, read_file, write_file, edit_file, preview,
// show_file) and the environment they share. The same tools serve the local
// folder and the remote sandbox; only the Env differs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/interfaces.h"
#include "sandbox/backend.h"
#include "sandbox/git.h"

namespace pelmora::sandbox {

// Address of a preview and its HTTP status (0 when nothing answers).
struct PreviewProbe {
  std::string url;
  int status = 0;
};

// The tool environment, shared by every tool, turn and thread of one place:
// the local folder (LocalEnv) or the remote sandbox (RemoteEnv). Read-only
// once built.
struct Env {
  virtual ~Env() = default;
  std::shared_ptr<Backend> client;  // where commands run and files live
  std::string shell;                // shell name shown to the model; empty reads as "bash"
  // The tools' limits on a call toward the backend: a file read, write or
  // listing, and how long a command's stream may run past the command's own
  // time limit (a service that stalls past them fails the call).
  std::chrono::nanoseconds file_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds exec_grace = std::chrono::seconds(30);

  // The workspace of a call: its thread's (an empty scope has none).
  Result<std::string> sandbox(const agent::ToolScope& scope) const;
  std::string shellName() const { return shell.empty() ? "bash" : shell; }
  // The workspace of a thread.
  virtual Result<std::string> workspace(const agent::Thread& t) const = 0;
  // The call point before a tool changes the workspace: the turn's git
  // checkpoint in the remote sandbox, nothing locally.
  virtual void runCheckpoint(const Ctx& ctx, const std::string& sandbox, const std::string& turnID) const {}
  // The preview tool's answer for port in the workspace sandbox, with the
  // item's url set to the page's address.
  virtual std::string answerPreview(const Ctx& ctx, int port, const std::string& sandbox, agent::Item& item) const = 0;
};

// The local folder: commands and files on this computer.
struct LocalEnv : Env {
  // The thread's folder.
  std::function<Result<std::string>(const agent::Thread&)> resolve;
  // Probes a port on this computer.
  std::function<PreviewProbe(const Ctx&, int port)> preview;

  Result<std::string> workspace(const agent::Thread& t) const override { return resolve(t); }
  std::string answerPreview(const Ctx& ctx, int port, const std::string& sandbox, agent::Item& item) const override;
};

// The remote sandbox service: one sandbox a lead thread, named by ID, with a
// git checkpoint before a turn's first change.
struct RemoteEnv : Env {
  std::string secret;          // key of sandbox identifiers
  std::string preview_domain;  // domain of public preview addresses
  // Replaces the turn checkpoint taken before a change (tests). Never fails the call.
  std::function<void(const Ctx&, const std::string& sandbox, const std::string& turnID)> checkpoint;
  // Committer e-mail of checkpoints, and of commits in repositories without their own.
  std::string git_email = kDefaultGitEmail;
  // The turns already checkpointed (the only state that changes).
  std::shared_ptr<Checkpoints> checkpoints = std::make_shared<Checkpoints>();

  // The sandbox identifier of a thread: shared by a lead thread and its sub-agents.
  std::string ID(const agent::Thread& t) const;
  std::string PreviewURL(int port, const std::string& sandbox) const;

  Result<std::string> workspace(const agent::Thread& t) const override { return ID(t); }
  void runCheckpoint(const Ctx& ctx, const std::string& sandbox, const std::string& turnID) const override;
  // Probed inside the sandbox; the address is the public one.
  std::string answerPreview(const Ctx& ctx, int port, const std::string& sandbox, agent::Item& item) const override;
};

// The remote environment: the sandbox service at url (https, or http on a
// loopback host) with its bearer token; secret keys the sandbox identifiers
// and must not be empty.
Result<std::shared_ptr<RemoteEnv>> NewRemoteEnv(const std::string& url, const std::string& token,
                                                const std::string& secret, const std::string& previewDomain);

// Adds the six tools bound to env under their names.
void Register(agent::Tools& tools, const std::shared_ptr<const Env>& env);

// Helpers shared with the checkpoint and route code.
// Long text shortened to n code points: both ends kept, the middle replaced by a marker.
std::string truncate(const std::string& text, size_t n);
// Trims, then removes a leading "/workspace/" or else "./".
std::string workspacePath(const std::string& path);
// An artifact item's kind; kept as its word in Item::kind (base/words.h).
enum class Artifact { Code, Markdown, Html, Pdf, Image, Video, Audio, Preview };
const std::string& ToWire(Artifact a);  // "code", "markdown", ...
// The kind of a file by its name: markdown, html, pdf, image, video, audio or code.
std::string ArtifactKind(const std::string& path);
// Lower-case hex HMAC-SHA256 of data under key.
std::string HMACHex(const std::string& key, const std::string& data);

// Output limits of the tools, in code points.
inline constexpr size_t kShellOutputLimit = 16000;
inline constexpr size_t kReadOutputLimit = 60000;

}  // namespace pelmora::sandbox
