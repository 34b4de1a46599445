// Renames of threads and projects, shared by every transport.
#include "agent/engine.h"
#include "base/text.h"

namespace pelmora::agent {

// The title is trimmed and clipped to 80, and refused only when nothing remains; the store
// receives the cleaned text.
Error Agent::RenameThread(const std::string& user, const std::string& threadID, const std::string& title) {
  std::string t = base::clip(base::TrimSpace(title), 80);
  if (t.empty()) return ErrInvalidRequest;
  return opts_.store->RenameThread(user, threadID, t);
}

// Same rule for project names, with a limit of 60.
Error Agent::RenameProject(const std::string& user, const std::string& projectID, const std::string& name) {
  std::string n = base::clip(base::TrimSpace(name), 60);
  if (n.empty()) return ErrInvalidRequest;
  return opts_.store->RenameProject(user, projectID, n);
}

}  // namespace pelmora::agent
