// Memory records and the in-memory bank.
#include <algorithm>
#include <map>
#include <mutex>

#include "agent/fields.h"
#include "agent/interfaces.h"
#include "agent/memory/memory.h"
#include "base/words.h"

namespace pelmora::agent {

// The word of each enumerator (base/words.h).
static const std::string* word(MemoryScope s) {
  // base::WordOf and base::ParseWord read these tables. The strings are static because ToWire
  // hands out references to them, and nullptr is returned for a value outside the listed
  // enumerators.
  static const std::string w[] = {"user", "project", "team"};
  switch (s) {
    case MemoryScope::User: return &w[0];
    case MemoryScope::Project: return &w[1];
    case MemoryScope::Team: return &w[2];
  }
  return nullptr;
}

static const std::string* word(MemoryAuthor a) {
  static const std::string w[] = {"user", "agent", "auto"};
  switch (a) {
    case MemoryAuthor::User: return &w[0];
    case MemoryAuthor::Agent: return &w[1];
    case MemoryAuthor::Auto: return &w[2];
  }
  return nullptr;
}

static const std::string* word(RevisionOp o) {
  static const std::string w[] = {"create", "update", "delete"};
  switch (o) {
    case RevisionOp::Create: return &w[0];
    case RevisionOp::Update: return &w[1];
    case RevisionOp::Delete: return &w[2];
  }
  return nullptr;
}

const std::string& ToWire(MemoryScope s) { return base::WordOf(s); }
const std::string& ToWire(MemoryAuthor a) { return base::WordOf(a); }
const std::string& ToWire(RevisionOp o) { return base::WordOf(o); }
std::optional<MemoryScope> ParseMemoryScope(std::string_view w) { return base::ParseWord<MemoryScope>(w); }

// A workspace id wins over a project id, so a key with both set is "team"; a key with neither is
// "user".
const std::string& MemoryKey::Scope() const {
  if (!workspace_id.empty()) return ToWire(MemoryScope::Team);
  if (!project_id.empty()) return ToWire(MemoryScope::Project);
  return ToWire(MemoryScope::User);
}

std::string memoryURI(const std::string& scope, const std::string& name) { return "/memories/" + scope + "/" + name; }

// A name is 4 to 67 characters, ends in ".md", starts with a letter or digit, and otherwise uses
// only letters, digits, '.', '_' and '-'. For example, "a.md" passes, ".md" is too short, and
// "_x.md" fails on its first character.
bool validMemoryPath(const std::string& name) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.size() < 4 || name.size() > 67) return false;
  if (name.compare(name.size() - 3, 3, ".md") != 0) return false;
  const size_t stem = name.size() - 3;
  if (!alnum(name[0])) return false;
  for (size_t i = 1; i < stem; ++i) {
    char c = name[i];
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Both JsonWriter and JsonText walk these field lists; opt leaves out an empty project_id or
// workspace_id.
template <class V, Rec<MemoryFile> R>
void fields(V& v, R& f) {
  v.req("scope", f.scope).opt("project_id", f.project_id).opt("workspace_id", f.workspace_id).req("path", f.path);
  v.req("content", f.content).req("updated_by", f.updated_by).req("updated_at", f.updated_at);
}

template <class V, Rec<MemoryRevision> R>
void fields(V& v, R& r) {
  v.req("id", r.id).req("path", r.path).req("op", r.op).req("content", r.content).req("by", r.by);
  v.req("created_at", r.created_at);
}

Json ToJSON(const MemoryFile& f) { return JsonWriter::encode(f); }
Json ToJSON(const MemoryRevision& r) { return JsonWriter::encode(r); }
Json ToJSON(const MemorySettings& s) { return JsonWriter::encode(s); }

namespace {

// "MEMORY.md" first, then byte order.
bool memoryLess(const std::string& a, const std::string& b) {
  // Equal names must give false for std::sort to get a strict ordering; the index name then beats
  // every other name before plain comparison.
  if (a == b) return false;
  if (a == kMemoryIndex) return true;
  if (b == kMemoryIndex) return false;
  return a < b;
}

// Keeps files and revisions per MemoryKey and per name, and settings per user, all behind mu_ and
// only in process memory.
class memBank final : public MemoryBank {
 public:
  // The revision is recorded with the content before the erase, so the history keeps the deleted
  // text.
  Error DeleteMemory(const MemoryKey& key, const std::string& name, const std::string& by) override {
    std::lock_guard g(mu_);
    auto k = files_.find(key);
    if (k == files_.end()) return ErrNotFound;
    auto f = k->second.find(name);
    if (f == k->second.end()) return ErrNotFound;
    revise(key, name, RevisionOp::Delete, f->second.content, by);
    k->second.erase(f);
    return nullptr;
  }

  // Files are copied under the lock and sorted after it is released.
  Result<std::vector<MemoryFile>> ListMemory(const MemoryKey& key) override {
    std::vector<MemoryFile> out;
    {
      std::lock_guard g(mu_);
      auto k = files_.find(key);
      if (k != files_.end())
        for (const auto& [name, f] : k->second) out.push_back(f);
    }
    std::sort(out.begin(), out.end(),
              [](const MemoryFile& a, const MemoryFile& b) { return memoryLess(a.path, b.path); });
    return out;
  }

  Result<std::vector<MemoryRevision>> MemoryHistory(const MemoryKey& key, const std::string& name) override {
    std::vector<MemoryRevision> out;
    std::lock_guard g(mu_);
    auto k = revs_.find(key);
    if (k == revs_.end()) return out;
    auto h = k->second.find(name);
    if (h == k->second.end()) return out;
    // Revisions are appended oldest first, so reversing them gives newest first; the tests read
    // hist[0] as the latest change.
    out.assign(h->second.rbegin(), h->second.rend());
    return out;
  }

  Result<agent::MemorySettings> MemorySettings(const std::string& userID) override {
    std::lock_guard g(mu_);
    auto it = settings_.find(userID);
    // A user with no stored settings gets both switches on.
    return it == settings_.end() ? agent::MemorySettings{true, true} : it->second;
  }

  Result<MemoryFile> PutMemory(const MemoryKey& key, const std::string& name, const std::string& content,
                               const std::string& by) override {
    std::lock_guard g(mu_);
    // operator[] creates the key's map on its first write.
    auto& files = files_[key];
    auto f = files.find(name);
    // Each revision holds the content before its change: empty for a create, the old text for an
    // update.
    if (f != files.end())
      revise(key, name, RevisionOp::Update, f->second.content, by);
    else
      revise(key, name, RevisionOp::Create, "", by);
    MemoryFile file;
    file.scope = key.Scope();
    file.project_id = key.project_id;
    file.path = name;
    file.content = content;
    file.updated_by = by;
    file.updated_at = base::Now();
    files[name] = file;
    return file;
  }

  Error SetMemorySettings(const std::string& userID, const agent::MemorySettings& s) override {
    std::lock_guard g(mu_);
    settings_[userID] = s;
    return nullptr;
  }

  // This bank knows no teams, so every role lookup gives ErrNotFound.
  Result<std::string> TeamRole(const std::string&, const std::string&) override {
    return Result<std::string>(ErrNotFound);
  }

 private:
  // Called with mu_ held.
  void revise(const MemoryKey& key, const std::string& name, RevisionOp op, const std::string& content,
              const std::string& by) {
    // One counter serves the whole bank, so ids are "1", "2", ... in write order across all keys
    // and names.
    ++seq_;
    revs_[key][name].push_back(MemoryRevision{std::to_string(seq_), name, ToWire(op), content, by, base::Now()});
  }

  std::mutex mu_;
  std::map<MemoryKey, std::map<std::string, MemoryFile>> files_;
  std::map<MemoryKey, std::map<std::string, std::vector<MemoryRevision>>> revs_;
  std::map<std::string, agent::MemorySettings> settings_;
  int64_t seq_ = 0;
};

}  // namespace

// Each call returns an empty bank with its own state.
std::shared_ptr<MemoryBank> NewMemoryBank() { return std::make_shared<memBank>(); }

}  // namespace pelmora::agent
