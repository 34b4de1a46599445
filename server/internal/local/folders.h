// The opened folders: the folders on this computer the user has opened as
// projects (and so authorised the agent to work in), remembered across
// restarts in folders.json; each is bound to one in-memory project per run.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
  // A save writes what the file holds at that moment (other copies of the
  // program share it), joined with the folders of this run and changed as asked,
  // under the lock file beside it; a damaged file found then is kept aside as
  // "folders.json.bad".
  Folders();
  // Same, with an explicit file path (tests).
  explicit Folders(std::string file);

  // A copy of the list; nullopt when the list was never filled.
  std::optional<std::vector<Folder>> List();
  // The first entry with exactly this path.
  bool Find(const std::string& path, Folder* out);
  // The first entry with exactly this path that is bound to a project.
  bool FindBound(const std::string& path, Folder* out);
  // Appends (path, projectID) and saves; "not_a_folder" when path names no
  // existing folder. Nothing changes when the file cannot be written.
  base::Error Add(const std::string& path, const std::string& projectID);
  // Binds every entry with exactly this path to projectID (not saved).
  void Bind(const std::string& path, const std::string& projectID);
  // Forgets the entries bound to projectID and takes their paths out of the file
  // (those no other entry holds). An empty id removes nothing.
  base::Error RemoveProject(const std::string& projectID);
  // The folder bound to projectID, else DefaultRoot().
  base::Result<std::string> Root(const std::string& projectID);

  const std::string& file() const { return file_; }

 private:
  // Reads the paths the file holds now, adds the missing ones of this run,
  // applies change and writes them back, all under the lock file (mu_ held).
  base::Error update(const std::function<void(std::vector<std::string>&)>& change);
  void reindex();  // mu_ held

  std::mutex mu_;
  std::string file_;
  std::optional<std::vector<Folder>> list_;
  // Where to find entries: every index per path, the first index per bound project.
  std::unordered_map<std::string, std::vector<size_t>> by_path_;
  std::unordered_map<std::string, size_t> by_project_;
};

}  // namespace pelmora::local
