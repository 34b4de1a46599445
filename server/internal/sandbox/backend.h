// The workspace contract: the four operations through which the tools reach a
// workspace (run a command, list a folder, read a file, write a file), the wire
// records that cross it, and the file-not-found error both backends return.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmora::sandbox {

using base::Ctx;
using base::Error;
using base::Json;
using base::Result;

// "file not found"; returned wrapped ("file not found: <detail>") for a missing file or folder.
extern const Error ErrFileNotFound;

// One command to run.
struct ExecRequest {
  std::string command;      // run by the workspace's shell
  std::string cwd;          // empty: the backend's default
  int64_t timeout = 0;      // seconds; 0: the backend's default
  bool background = false;  // start detached and return at once
};

// One line of the remote exec stream.
struct ExecEvent {
  std::string out;
  std::optional<int64_t> exit;  // present on the final line only
  std::string error;
};

// What an Entry names; kept as its word in Entry::type (base/words.h).
enum class EntryType { File, Dir, Link };
const std::string& ToWire(EntryType t);  // "file", "dir", "link"
std::optional<EntryType> ParseEntryType(std::string_view word);

struct Entry {
  std::string name;
  std::string type;  // an EntryType
  int64_t size = 0;
};

struct Listing {
  std::vector<Entry> entries;
  bool truncated = false;
};

struct WriteResult {
  std::string kind;  // agent::ChangeKind::Add or agent::ChangeKind::Update
  std::string diff;
};

Json ToJSON(const ExecRequest&);
Json ToJSON(const ExecEvent&);
Json ToJSON(const Entry&);
Json ToJSON(const Listing&);
Json ToJSON(const WriteResult&);
Error FromJSON(const Json& j, ExecRequest& out);
Error FromJSON(const Json& j, ExecEvent& out);
Error FromJSON(const Json& j, Listing& out);
Error FromJSON(const Json& j, WriteResult& out);

// Receives one piece of command output; calls never overlap and never come after Exec returned.
using OutFn = std::function<void(const std::string& piece)>;

// A workspace. `sandbox` names it: the remote sandbox identifier, or the absolute
// folder path for the local backend. Paths are relative to the workspace root or
// absolute under /workspace.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs a command; returns its exit code, or -1 with an error.
  virtual Result<int> Exec(const Ctx& ctx, const std::string& sandbox, const ExecRequest& req, const OutFn& out) = 0;
  virtual Result<Listing> List(const Ctx& ctx, const std::string& sandbox, const std::string& path) = 0;
  // At most kReadLimit bytes: more than kMaxFileSize means the file was cut.
  virtual Result<std::string> ReadFile(const Ctx& ctx, const std::string& sandbox, const std::string& path) = 0;
  virtual Result<WriteResult> WriteFile(const Ctx& ctx, const std::string& sandbox, const std::string& path,
                                        const std::string& data) = 0;
};

// Largest file the tools and routes handle (4 MiB), and what a read returns at most (one byte more).
inline constexpr int64_t kMaxFileSize = 4194304;
inline constexpr int64_t kReadLimit = kMaxFileSize + 1;

// Longest diff a file change keeps (the git review's own limit).
inline constexpr size_t kMaxKeptDiff = 524288;
// The diff kept for a change too large to show: the two file header lines,
// then the one line "\ diff too large to keep" (diff readers skip lines that
// begin with a backslash).
std::string TooLargeDiff(const std::string& path);
// The diff itself when it is at most kMaxKeptDiff bytes, else the same two
// header lines followed by that one line.
std::string KeptDiff(std::string diff);

}  // namespace pelmora::sandbox
