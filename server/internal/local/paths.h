// Tool paths inside an authorised folder (POSIX flavour): lexical cleaning,
// containment, and resolution that also follows symbolic links.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmora::local {

// "outside_folder": a path leaves the authorised folder.
extern const base::Error ErrOutsideFolder;

// Lexical clean: repeated separators merged, "." and ".." resolved, no trailing separator.
std::string Clean(const std::string& path);
// True when path (absolute) lies inside root (absolute) or is root; both cleaned first.
bool within(const std::string& root, const std::string& path);
// The absolute, cleaned path that a tool path names inside root: "" and
// "/workspace" are the root, "/workspace/x" and relative paths are joined to
// it, other absolute paths are taken as they are. Fails with ErrOutsideFolder
// when the path leaves the root, lexically or through symbolic links (also
// below a link whose target does not exist yet). A path holding a NUL byte is
// refused.
base::Result<std::string> Resolve(const std::string& root, const std::string& path);
// The path with its symbolic links resolved (parts that do not exist yet kept
// as they are, a dangling link followed to its target); "" when the links
// cannot be followed.
std::string RealPath(const std::string& path);
// The path relative to root (lexically), "." for the root itself.
std::string Relative(const std::string& root, const std::string& path);

}  // namespace pelmora::local
