// The local workspace backend: commands through the POSIX shell in the
// authorised folder, files read and written directly, every path confined to
// the folder. The `sandbox` argument of each operation is the folder's
// absolute path.
#pragma once

#include <string>

#include "sandbox/backend.h"

namespace pelmora::local {

class Backend : public sandbox::Backend {
 public:
  // Runs the command in the folder (or its cwd inside it). Time limit: 120 s by
  // default, at most 1800 s; on timeout the output gets "\n[timed out after Ns]"
  // and the exit code is 124. A background request starts a job whose output
  // goes to a log file and returns at once.
  base::Result<int> Exec(const base::Ctx& ctx, const std::string& root, const sandbox::ExecRequest& req,
                         const sandbox::OutFn& out) override;
  // Folders first, then by lower-cased name; at most 2000 entries.
  base::Result<sandbox::Listing> List(const base::Ctx& ctx, const std::string& root, const std::string& path) override;
  // At most sandbox::kReadLimit bytes.
  base::Result<std::string> ReadFile(const base::Ctx& ctx, const std::string& root, const std::string& path) override;
  // Replaces the file atomically (temporary file in the same folder, flushed,
  // renamed; the mode kept), creating missing parent folders.
  base::Result<sandbox::WriteResult> WriteFile(const base::Ctx& ctx, const std::string& root, const std::string& path,
                                               const std::string& data) override;
};

// Kills every background job that is still running (with its process group),
// waits for their watchers to end and forgets them all.
void StopJobs();
// Background jobs whose watcher still runs (jobs not yet ended and not stopped).
int WatchedJobs();

// The folder of background job logs: private to this user (mode 0700), created when missing.
base::Result<std::string> JobLogDir();

// Time limits of foreground commands, in seconds.
inline constexpr int kDefaultTimeout = 120;
inline constexpr int kMaxTimeout = 1800;
// The limit a request gets: 0 or less is the default, more than the maximum is the maximum.
int64_t EffectiveTimeout(int64_t requested);

}  // namespace pelmora::local
