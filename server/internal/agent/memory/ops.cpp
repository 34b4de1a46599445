// The engine's memory operations: key resolution, access and the file rules.
#include "agent/engine.h"
#include "agent/memory/diff.h"
#include "base/text.h"

namespace pelmora::agent {

namespace {
// Linear search by flat name. The pointer points into files and is valid only while that vector
// lives and is unchanged.
const MemoryFile* findMemory(const std::vector<MemoryFile>& files, const std::string& name) {
  for (const auto& f : files)
    if (f.path == name) return &f;
  return nullptr;
}
}  // namespace

MemoryBank* AgentMemory::bank() const { return agent_.options().memory.get(); }

// The bank check comes first, so every scope answers ErrMemoryDisabled without a bank. An empty or
// "user" scope needs no access check. Team and project scopes need a non-empty id and a successful
// role lookup. A viewer is refused for writing with ErrNotFound, not a permission error. Anything
// else, such as an unknown scope or "team" without a workspace id, is ErrInvalidRequest.
Result<MemoryKey> AgentMemory::resolveMemory(const std::string& user, const MemoryRef& ref, bool forWriting) {
  MemoryBank* b = bank();
  if (!b) return Result<MemoryKey>(ErrMemoryDisabled);
  if (ref.scope.empty() || IsWord(ref.scope, MemoryScope::User)) return MemoryKey{user, "", ""};
  if (IsWord(ref.scope, MemoryScope::Team) && !ref.workspace_id.empty()) {
    auto role = b->TeamRole(user, ref.workspace_id);
    if (role.err) return Result<MemoryKey>(role.err);
    if (forWriting && IsWord(role.value, ProjectRole::Viewer)) return Result<MemoryKey>(ErrNotFound);
    return MemoryKey{user, "", ref.workspace_id};
  }
  if (IsWord(ref.scope, MemoryScope::Project) && !ref.project_id.empty()) {
    auto p = agent_.options().store->Project(user, ref.project_id);
    if (p.err) return Result<MemoryKey>(p.err);
    if (forWriting && IsWord(p.value.role, ProjectRole::Viewer)) return Result<MemoryKey>(ErrNotFound);
    return MemoryKey{user, ref.project_id, ""};
  }
  return Result<MemoryKey>(ErrInvalidRequest);
}

// Yields a key only when the project lookup succeeds, the project is marked team and has a
// workspace id. A lookup error just means no team scope.
std::optional<MemoryKey> AgentMemory::teamKey(const std::string& user, const agent::Thread& thread) {
  if (thread.project_id.empty()) return std::nullopt;
  auto p = agent_.options().store->Project(user, thread.project_id);
  if (p.err || !p.value.team || p.value.workspace_id.empty()) return std::nullopt;
  return MemoryKey{user, "", p.value.workspace_id};
}

Result<MemoryPut> AgentMemory::putMemory(const MemoryKey& key, const std::string& name, const std::string& content,
                                         const std::string& by) {
  MemoryBank* b = bank();
  if (!b) return Result<MemoryPut>(ErrMemoryDisabled);
  // Rules checked before any bank call: the name must be valid, content at most 32768 bytes, and
  // valid UTF-8.
  if (!validMemoryPath(name) || content.size() > kMaxMemoryBytes || !base::ValidUTF8(content))
    return Result<MemoryPut>(ErrInvalidRequest);
  auto list = b->ListMemory(key);
  if (list.err) return Result<MemoryPut>(list.err);
  const MemoryFile* old = findMemory(list.value, name);
  // The file count limit applies only to new names. With 100 files, overwriting an existing one is
  // allowed but a 101st name is refused.
  if (!old && list.value.size() >= kMaxMemoryFiles) return Result<MemoryPut>(ErrInvalidRequest);
  MemoryPut out;
  // Identical content writes nothing and records no revision. The result then has an empty path
  // and action but carries the current file.
  if (old && old->content == content) {
    out.file = *old;
    return out;
  }
  auto stored = b->PutMemory(key, name, content, by);
  if (stored.err) return Result<MemoryPut>(stored.err);
  out.path = memoryURI(key.Scope(), name);
  // Action and diff are computed from the listing taken above, not from the bank's answer. A
  // missing old file diffs from the empty string.
  out.action = ToWire(old ? ChangeKind::Update : ChangeKind::Add);
  out.diff = lineDiff(old ? old->content : std::string(), content);
  out.file = std::move(stored.value);
  return out;
}

// Copies the content to the new name, then deletes the old one. The new name's history starts with
// a "create" revision and the old name keeps a "delete" entry; revisions are not carried over.
Error AgentMemory::renameMemory(const MemoryKey& key, const std::string& oldName, const std::string& newName,
                                const std::string& by) {
  MemoryBank* b = bank();
  if (!b) return ErrMemoryDisabled;
  if (!validMemoryPath(newName) || newName == oldName) return ErrInvalidRequest;
  auto list = b->ListMemory(key);
  if (list.err) return list.err;
  const MemoryFile* old = findMemory(list.value, oldName);
  if (!old) return ErrNotFound;
  // An existing target name is refused, so a rename never overwrites a file.
  if (findMemory(list.value, newName)) return ErrInvalidRequest;
  if (auto put = b->PutMemory(key, newName, old->content, by); put.err) return put.err;
  return b->DeleteMemory(key, oldName, by);
}

Result<std::vector<MemoryFile>> AgentMemory::ListMemory(const std::string& user, const MemoryRef& ref) {
  auto key = resolveMemory(user, ref, false);
  if (key.err) return Result<std::vector<MemoryFile>>(key.err);
  // bank() is non-null here because resolveMemory already refused a missing bank.
  return bank()->ListMemory(key.value);
}

Result<MemoryFile> AgentMemory::WriteMemory(const std::string& user, const MemoryRef& ref, const std::string& name,
                                            const std::string& content) {
  auto key = resolveMemory(user, ref, true);
  if (key.err) return Result<MemoryFile>(key.err);
  // Goes through putMemory, so the name, size, count and UTF-8 rules hold for client writes too,
  // recorded as written by the user.
  auto put = putMemory(key.value, name, content, ToWire(MemoryAuthor::User));
  if (put.err) return Result<MemoryFile>(put.err);
  return put.value.file;
}

Error AgentMemory::DeleteMemory(const std::string& user, const MemoryRef& ref, const std::string& name) {
  auto key = resolveMemory(user, ref, true);
  if (key.err) return key.err;
  // The name is passed to the bank as given; a missing file yields the bank's ErrNotFound.
  return bank()->DeleteMemory(key.value, name, ToWire(MemoryAuthor::User));
}

Error AgentMemory::RenameMemory(const std::string& user, const MemoryRef& ref, const std::string& name,
                                const std::string& newName) {
  auto key = resolveMemory(user, ref, true);
  if (key.err) return key.err;
  return renameMemory(key.value, name, newName, ToWire(MemoryAuthor::User));
}

Result<std::vector<MemoryRevision>> AgentMemory::MemoryHistory(const std::string& user, const MemoryRef& ref,
                                                               const std::string& name) {
  auto key = resolveMemory(user, ref, false);
  if (key.err) return Result<std::vector<MemoryRevision>>(key.err);
  return bank()->MemoryHistory(key.value, name);
}

// A revision holds the content before its change, so reverting to it restores the state just
// before that change. For example, create with "a", then update to "b": the update revision holds
// "a", and reverting to it writes "a" back. Reverting to a "delete" revision recreates the file
// under the usual count limit.
Error AgentMemory::RevertMemory(const std::string& user, const MemoryRef& ref, const std::string& name,
                                const std::string& revisionID) {
  auto key = resolveMemory(user, ref, true);
  if (key.err) return key.err;
  auto hist = bank()->MemoryHistory(key.value, name);
  if (hist.err) return hist.err;
  const MemoryRevision* rev = nullptr;
  for (const auto& r : hist.value)
    if (r.id == revisionID) {
      rev = &r;
      break;
    }
  if (!rev) return ErrNotFound;
  if (IsWord(rev->op, RevisionOp::Create)) {
    Error err = bank()->DeleteMemory(key.value, name, ToWire(MemoryAuthor::User));
    // A file that is already gone counts as reverted.
    return base::Is(err, ErrNotFound) ? nullptr : err;
  }
  // Written through putMemory, so reverting to content identical to the current file records
  // nothing.
  return putMemory(key.value, name, rev->content, ToWire(MemoryAuthor::User)).err;
}

Result<agent::MemorySettings> AgentMemory::MemorySettings(const std::string& user) {
  MemoryBank* b = bank();
  if (!b) return Result<agent::MemorySettings>(ErrMemoryDisabled);
  return b->MemorySettings(user);
}

Error AgentMemory::SetMemorySettings(const std::string& user, const agent::MemorySettings& s) {
  MemoryBank* b = bank();
  if (!b) return ErrMemoryDisabled;
  return b->SetMemorySettings(user, s);
}

}  // namespace pelmora::agent
