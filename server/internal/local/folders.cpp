#include "local/folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "agent/fields.h"
#include "base/env.h"
#include "local/session.h"

namespace pelmora::local {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

// A path that can be remembered: an existing folder, no NUL inside.
bool usable(const std::string& path) {
  struct stat st {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The paths as a JSON array indented by two spaces, one path per line.
std::string encodePaths(const std::vector<std::string>& list) {
  if (list.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += i ? ",\n  " : "\n  ";
    out += base::Encode(Json(list[i]));
  }
  out += "\n]";
  return out;
}

// Decodes the stored array of paths; false when the text is no such array.
bool decodePaths(const std::string& text, std::vector<std::string>* out) {
  auto parsed = base::Parse(text);
  if (!parsed.ok()) return false;
  const Json& j = parsed.value;
  if (j.is_null()) return true;
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
    out->push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

template <class V, agent::Rec<Folder> R>
void fields(V& v, R& f) {
  v.req("path", f.path).opt("project_id", f.project_id);
}

Json ToJSON(const Folder& f) { return agent::JsonWriter::encode(f); }

base::Result<std::string> DefaultRoot() {
  std::string home = base::EnvValue("HOME");
  if (home.empty()) return base::NewError("no home directory");
  std::string dir = (fs::path(home) / "Pelmora").string();
  if (Error err = MakeDirs(dir, 0755)) return {dir, err};
  return dir;
}

Folders::Folders() : Folders((fs::path(ConfigDir()) / "folders.json").string()) {}

Folders::Folders(std::string file) : file_(std::move(file)) {
  RemoveStaleTemporaries(file_);
  FileRead r = ReadWholeFile(file_);
  std::vector<std::string> paths;
  if (!r.exists || r.err || !decodePaths(r.data, &paths)) return;
  std::vector<Folder> kept;
  for (auto& p : paths)
    if (usable(p)) kept.push_back(Folder{p, ""});
  if (kept.empty()) return;
  list_ = std::move(kept);
  reindex();
}

void Folders::reindex() {
  by_path_.clear();
  by_project_.clear();
  if (!list_) return;
  for (size_t i = 0; i < list_->size(); ++i) {
    const Folder& f = (*list_)[i];
    by_path_[f.path].push_back(i);
    if (!f.project_id.empty()) by_project_.try_emplace(f.project_id, i);
  }
}

std::optional<std::vector<Folder>> Folders::List() {
  std::lock_guard g(mu_);
  return list_;
}

bool Folders::Find(const std::string& path, Folder* out) {
  std::lock_guard g(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return false;
  if (out) *out = (*list_)[it->second.front()];
  return true;
}

bool Folders::FindBound(const std::string& path, Folder* out) {
  std::lock_guard g(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return false;
  for (size_t i : it->second) {
    const Folder& f = (*list_)[i];
    if (!f.project_id.empty()) {
      if (out) *out = f;
      return true;
    }
  }
  return false;
}

Error Folders::Add(const std::string& path, const std::string& projectID) {
  if (!usable(path)) return base::CodeError("not_a_folder");
  std::lock_guard g(mu_);
  Error err = update([&](std::vector<std::string>& paths) { paths.push_back(path); });
  // Not remembered on disk: not bound in memory either, so a later opening
  // tries again instead of finding a project that is gone.
  if (err) return err;
  if (!list_) list_.emplace();
  list_->push_back(Folder{path, projectID});
  size_t i = list_->size() - 1;
  by_path_[path].push_back(i);
  if (!projectID.empty()) by_project_.try_emplace(projectID, i);
  return nullptr;
}

void Folders::Bind(const std::string& path, const std::string& projectID) {
  std::lock_guard g(mu_);
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  bool rebound = false;
  for (size_t i : it->second) {
    Folder& f = (*list_)[i];
    rebound = rebound || !f.project_id.empty();
    f.project_id = projectID;
  }
  if (rebound) {
    reindex();  // an entry left another project: that one's first entry may have moved
  } else if (!projectID.empty()) {
    auto [at, fresh] = by_project_.try_emplace(projectID, it->second.front());
    if (!fresh) at->second = std::min(at->second, it->second.front());
  }
}

Error Folders::RemoveProject(const std::string& projectID) {
  if (projectID.empty()) return nullptr;
  std::lock_guard g(mu_);
  if (!by_project_.count(projectID)) return nullptr;
  std::set<std::string> removed;
  for (const auto& f : *list_)
    if (f.project_id == projectID) removed.insert(f.path);
  std::erase_if(*list_, [&](const Folder& f) { return f.project_id == projectID; });
  reindex();
  // A path another entry of this run still holds stays remembered.
  std::erase_if(removed, [&](const std::string& p) { return by_path_.count(p) > 0; });
  return update([&](std::vector<std::string>& paths) {
    std::erase_if(paths, [&](const std::string& p) { return removed.count(p) > 0; });
  });
}

base::Result<std::string> Folders::Root(const std::string& projectID) {
  if (!projectID.empty()) {
    std::lock_guard g(mu_);
    if (auto it = by_project_.find(projectID); it != by_project_.end()) return (*list_)[it->second].path;
  }
  return DefaultRoot();
}

Error Folders::update(const std::function<void(std::vector<std::string>&)>& change) {
  // Other copies of the program (the desktop window and a browser-mode server
  // of the same user) change the same file: each change is made to what the
  // file holds now, under the lock, joined with the folders of this run.
  auto lock = LockBeside(file_);
  if (lock.err) return lock.err;
  std::vector<std::string> paths;
  FileRead r = ReadWholeFile(file_);
  if (r.exists && (r.err || !decodePaths(r.data, &paths))) {
    // Keep the unreadable list for the user instead of overwriting it. A
    // folder in its place is no list: it stays, and the write below fails.
    if (!usable(file_))
      if (Error err = MoveAside(file_)) return err;
    paths.clear();
  }
  std::unordered_set<std::string> stored(paths.begin(), paths.end());
  if (list_)
    for (const auto& f : *list_)
      if (stored.insert(f.path).second) paths.push_back(f.path);
  change(paths);
  return WritePrivateFile(file_, encodePaths(paths));
}

}  // namespace pelmora::local
