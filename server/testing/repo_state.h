// What a user sees of a git repository, as one text to compare before and
// after something that must leave it alone.
#pragma once

#include <string>

namespace pelmora::testing {

// The repository whose work tree is dir, read with git and sha1sum: HEAD
// (commit and branch), the branches and tags (not refs/pelmora/*), the
// index's bytes, the entries of .git (locks, shared index files; not the
// reviews' own folder .git/pelmora), the reflogs (not those of
// refs/pelmora/*), what the hooks wrote to .git/hooks-ran, and every file of
// the work tree with its bytes (nested repositories included, .git folders
// and all). Outside configuration files are not read.
std::string RepoState(const std::string& dir);

}  // namespace pelmora::testing
