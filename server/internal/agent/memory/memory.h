// Persistent memory notes: small Markdown files per user, per project and per
// team workspace, each with a revision history, plus per-user switches.
//
// Every caller goes through AgentMemory, which resolves keys, checks access
// and applies the name, size and count rules; the bank itself only stores.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/method.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pelmora::agent {

using base::Error;
using base::Json;
using base::Result;

// Memory words. The records keep them as text; this code writes and compares
// them through these enums, whose words are listed once (bank.cpp).
enum class MemoryScope { User, Project, Team };    // MemoryFile::scope, MemoryRef::scope
enum class MemoryAuthor { User, Agent, Auto };     // MemoryFile::updated_by, MemoryRevision::by
enum class RevisionOp { Create, Update, Delete };  // MemoryRevision::op
// "user", "agent", "create", ...
const std::string& ToWire(MemoryScope s);
const std::string& ToWire(MemoryAuthor a);
const std::string& ToWire(RevisionOp o);
std::optional<MemoryScope> ParseMemoryScope(std::string_view word);

// Names one set of memory files. Never serialised.
struct MemoryKey {
  std::string user_id;       // always set
  std::string project_id;    // project-scope sets only
  std::string workspace_id;  // team-scope sets only

  // The set's MemoryScope word.
  const std::string& Scope() const;
  bool operator==(const MemoryKey&) const = default;
  auto operator<=>(const MemoryKey&) const = default;
};

// One memory file.
struct MemoryFile {
  std::string scope;  // a MemoryScope
  std::string project_id;
  std::string workspace_id;
  std::string path;  // the flat file name, not the memory path
  std::string content;
  std::string updated_by;  // a MemoryAuthor
  base::Time updated_at{};
};

// One entry of a file's history.
struct MemoryRevision {
  std::string id;  // decimal revision counter after the change
  std::string path;
  std::string op;       // a RevisionOp
  std::string content;  // the content before the change
  std::string by;       // a MemoryAuthor
  base::Time created_at{};
};

// The user's memory switches; a user who never stored settings has both on.
struct MemorySettings {
  bool inject = true;     // prompt section and memory tool
  bool automatic = true;  // automatic memory after a turn (also needs Inject)
};

// A client's reference to a set of files; an empty scope means the user scope.
struct MemoryRef {
  std::string scope;
  std::string project_id;
  std::string workspace_id;
};

Json ToJSON(const MemoryFile&);
Json ToJSON(const MemoryRevision&);
Json ToJSON(const MemorySettings&);

// Storage of memory files, histories and settings. Every method is atomic;
// the bank enforces none of the name, size or count rules.
class MemoryBank {
 public:
  virtual ~MemoryBank() = default;
  // ErrNotFound for a missing file (nothing recorded); else records a
  // "delete" revision with the old content and removes the file.
  virtual Error DeleteMemory(const MemoryKey& key, const std::string& name, const std::string& by) = 0;
  // All files of the key, "MEMORY.md" first, the others by name in byte order.
  virtual Result<std::vector<MemoryFile>> ListMemory(const MemoryKey& key) = 0;
  // The file's revisions, newest first (empty for a name never used).
  virtual Result<std::vector<MemoryRevision>> MemoryHistory(const MemoryKey& key, const std::string& name) = 0;
  // The stored settings, else both on.
  virtual Result<agent::MemorySettings> MemorySettings(const std::string& userID) = 0;
  // Records an "update" (old content) or "create" (empty) revision, then stores the file.
  virtual Result<MemoryFile> PutMemory(const MemoryKey& key, const std::string& name, const std::string& content,
                                       const std::string& by) = 0;
  virtual Error SetMemorySettings(const std::string& userID, const agent::MemorySettings& s) = 0;
  // The user's role in a team workspace.
  virtual Result<std::string> TeamRole(const std::string& userID, const std::string& workspaceID) = 0;
};

// The in-memory bank (it has no teams: TeamRole always answers ErrNotFound).
// It has its own lock and never calls out while holding it; the server hands
// it to the engine as Options::Memory.
std::shared_ptr<MemoryBank> NewMemoryBank();

inline constexpr size_t kMaxMemoryBytes = 32768;
inline constexpr size_t kMaxMemoryFiles = 100;
inline constexpr const char* kMemoryIndex = "MEMORY.md";

// "/memories/<scope>/<name>".
std::string memoryURI(const std::string& scope, const std::string& name);
// A flat name: a letter or digit, up to 63 of [A-Za-z0-9._-], then ".md".
bool validMemoryPath(const std::string& name);

class Agent;
struct Thread;

// What putMemory did: an empty Path and Action mean nothing was written.
struct MemoryPut {
  std::string path;    // memory path of the file
  std::string action;  // ChangeKind::Add or ChangeKind::Update
  std::string diff;    // line diff old to new
  MemoryFile file;     // the stored (or unchanged) file
};

// The engine's memory operations, through which every caller goes (service
// methods, HTTP routes, the memory tool, automatic memory). Cheap to
// construct; holds no state. Each operation is a sequence of separate bank
// calls with no lock across them.
class AgentMemory {
 public:
  explicit AgentMemory(Agent& agent) : agent_(agent) {}

  // Client operations for a requesting user.
  Result<std::vector<MemoryFile>> ListMemory(const std::string& user, const MemoryRef& ref);
  Result<MemoryFile> WriteMemory(const std::string& user, const MemoryRef& ref, const std::string& name,
                                 const std::string& content);
  Error DeleteMemory(const std::string& user, const MemoryRef& ref, const std::string& name);
  Error RenameMemory(const std::string& user, const MemoryRef& ref, const std::string& name,
                     const std::string& newName);
  Result<std::vector<MemoryRevision>> MemoryHistory(const std::string& user, const MemoryRef& ref,
                                                    const std::string& name);
  // Puts back the content the file had before the given revision (a "create"
  // revision deletes the file).
  Error RevertMemory(const std::string& user, const MemoryRef& ref, const std::string& name,
                     const std::string& revisionID);
  // ErrMemoryDisabled without a bank.
  Result<agent::MemorySettings> MemorySettings(const std::string& user);
  Error SetMemorySettings(const std::string& user, const agent::MemorySettings& s);

  // Operations on a key, for the memory tool and automatic memory.
  Result<MemoryPut> putMemory(const MemoryKey& key, const std::string& name, const std::string& content,
                              const std::string& by);
  Error renameMemory(const MemoryKey& key, const std::string& oldName, const std::string& newName,
                     const std::string& by);
  // The team key of a conversation whose project is a team project.
  std::optional<MemoryKey> teamKey(const std::string& user, const agent::Thread& thread);
  Result<MemoryKey> resolveMemory(const std::string& user, const MemoryRef& ref, bool forWriting);

  // The configured bank, or null.
  MemoryBank* bank() const;

 private:
  Agent& agent_;
};

// Outcome of a line-protocol method offered to the memory methods.
struct RPCResult {
  base::Json result;
  bool handled = false;
  base::Error err;
};

// Runs a method and reports it handled.
RPCResult Answer(const Method& m, const Call& c);

// The rows of the "memory/..." methods of the line protocol, for the local user.
std::vector<Method> memoryMethods(Agent& agent);
// Answers one of them; unhandled when the name is none of them.
RPCResult memoryRPC(Agent& agent, const std::string& method, const base::Json& params);

}  // namespace pelmora::agent
