// Unified diffs of file writes: a longest-common-subsequence line diff with a
// size guard, three lines of context and file headers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pelmora::local {

// "" when old and new are byte-equal; else "--- a/path", "+++ b/path" and hunks.
std::string UnifiedDiff(const std::string& path, const std::string& oldText, const std::string& newText);
// The same diff when it is at most maxBytes long; nullopt, without building
// it, when it would be longer.
std::optional<std::string> UnifiedDiffWithin(const std::string& path, const std::string& oldText,
                                             const std::string& newText, size_t maxBytes);

// One element of an edit script.
struct op {
  char kind;         // ' ' both, '-' old only, '+' new only
  std::string text;  // the line without its newline
  int ai, bi;        // positions in the old and new lines when emitted
};

// The text split at "\n" after one trailing "\n" is removed; "" has no lines.
std::vector<std::string> lines(const std::string& text);
// The edit script; beyond 4,000,000 table cells every old line is removed and every new line added.
std::vector<op> diffOps(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace pelmora::local
