// The opened folders: the folders on this computer the user has opened as
// projects (and so authorised the agent to work in), remembered across
// restarts in folders.json; each is bound to one in-memory project per run.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pelmora::local {

// One remembered folder.
struct Folder {
  std::string path;        // absolute, cleaned folder path
  std::string project_id;  // project bound in this run; empty when none
};

// {"path": ..., "project_id": ...}; project_id left out when empty.
base::Json ToJSON(const Folder& f);

// The user's home folder followed by "Pelmora", created (0755) when missing.
// Fails with "no home directory" and an empty path when there is no home folder;
// a creation failure comes back together with the path.
base::Result<std::string> DefaultRoot();

class Folders {
 public:
  // Loads folders.json from the configuration folder: paths that no longer name
  // an existing folder are dropped; a missing or damaged file gives an empty list.
  // A damaged file is kept and moved aside to "folders.json.bad" at the first save.
  Folders();
  // Same, with an explicit file path (tests).
  explicit Folders(std::string file);

  // A copy of the list; nullopt when the list was never filled.
  std::optional<std::vector<Folder>> List();
  // The first entry with exactly this path.
  bool Find(const std::string& path, Folder* out);
  // The first entry with exactly this path that is bound to a project.
  bool FindBound(const std::string& path, Folder* out);
  // Appends (path, projectID) and saves; "not_a_folder" when path names no existing folder.
  base::Error Add(const std::string& path, const std::string& projectID);
  // Binds every entry with exactly this path to projectID (not saved).
  void Bind(const std::string& path, const std::string& projectID);
  // Forgets the entries bound to projectID and saves when something was removed.
  // An empty id removes nothing.
  base::Error RemoveProject(const std::string& projectID);
  // The folder bound to projectID, else DefaultRoot().
  base::Result<std::string> Root(const std::string& projectID);

  const std::string& file() const { return file_; }

 private:
  base::Error save();  // mu_ held

  std::mutex mu_;
  std::string file_;
  bool damaged_ = false;
  std::optional<std::vector<Folder>> list_;
};

}  // namespace pelmora::local
