#include "local/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "agent/fields.h"
#include "local/session.h"

namespace pelmora::local {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The paths as a JSON array indented by two spaces, one path per line.
std::string encodePaths(const std::vector<Folder>& list) {
  if (list.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += i ? ",\n  " : "\n  ";
    out += base::Encode(Json(list[i].path));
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
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::NewError("no home directory");
  std::string dir = (fs::path(home) / "Pelmora").string();
  if (Error err = MakeDirs(dir, 0755)) return {dir, err};
  return dir;
}

Folders::Folders() : Folders((fs::path(ConfigDir()) / "folders.json").string()) {}

Folders::Folders(std::string file) : file_(std::move(file)) {
  RemoveStaleTemporaries(file_);
  FileRead r = ReadWholeFile(file_);
  if (!r.exists) return;
  std::vector<std::string> paths;
  if (r.err || !decodePaths(r.data, &paths)) {
    damaged_ = true;
    return;
  }
  std::vector<Folder> kept;
  for (auto& p : paths)
    if (p.find('\0') == std::string::npos && isFolder(p)) kept.push_back(Folder{p, ""});
  if (!kept.empty()) list_ = std::move(kept);
}

std::optional<std::vector<Folder>> Folders::List() {
  std::lock_guard g(mu_);
  return list_;
}

bool Folders::Find(const std::string& path, Folder* out) {
  std::lock_guard g(mu_);
  if (!list_) return false;
  for (const auto& f : *list_) {
    if (f.path == path) {
      if (out) *out = f;
      return true;
    }
  }
  return false;
}

bool Folders::FindBound(const std::string& path, Folder* out) {
  std::lock_guard g(mu_);
  if (!list_) return false;
  for (const auto& f : *list_) {
    if (f.path == path && !f.project_id.empty()) {
      if (out) *out = f;
      return true;
    }
  }
  return false;
}

Error Folders::Add(const std::string& path, const std::string& projectID) {
  if (path.find('\0') != std::string::npos || !isFolder(path)) return base::CodeError("not_a_folder");
  std::lock_guard g(mu_);
  bool hadList = list_.has_value();
  if (!hadList) list_.emplace();
  list_->push_back(Folder{path, projectID});
  Error err = save();
  if (err) {
    // Not remembered on disk: not bound in memory either, so a later opening
    // tries again instead of finding a project that is gone.
    list_->pop_back();
    if (!hadList) list_.reset();
  }
  return err;
}

void Folders::Bind(const std::string& path, const std::string& projectID) {
  std::lock_guard g(mu_);
  if (!list_) return;
  for (auto& f : *list_)
    if (f.path == path) f.project_id = projectID;
}

Error Folders::RemoveProject(const std::string& projectID) {
  if (projectID.empty()) return nullptr;
  std::lock_guard g(mu_);
  if (!list_) return nullptr;
  size_t before = list_->size();
  std::erase_if(*list_, [&](const Folder& f) { return f.project_id == projectID; });
  if (list_->size() == before) return nullptr;
  return save();
}

base::Result<std::string> Folders::Root(const std::string& projectID) {
  if (!projectID.empty()) {
    std::lock_guard g(mu_);
    if (list_) {
      for (const auto& f : *list_)
        if (f.project_id == projectID) return f.path;
    }
  }
  return DefaultRoot();
}

Error Folders::save() {
  if (damaged_) {
    // Keep the unreadable list for the user instead of overwriting it.
    if (Error err = MoveAside(file_)) return err;
    damaged_ = false;
  }
  return WritePrivateFile(file_, encodePaths(list_ ? *list_ : std::vector<Folder>{}));
}

}  // namespace pelmora::local
