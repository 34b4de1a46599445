// The edit script of two texts' lines: a longest-common-subsequence line diff
// with a size guard. The file-write diffs and the memory diffs render their
// hunks from it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmora::base {

// The lines of a text as views into it: one trailing "\n" dropped, then cut
// at every "\n". An empty text has no lines; a carriage return stays part of
// its line.
std::vector<std::string_view> LineViews(std::string_view text);

// True when a table of n by m lines is past the size guard (4,000,000 cells).
bool TooManyLineCells(int64_t n, int64_t m);

// One step of an edit script, by position: ' ' a line of both, '-' a line of
// the old text only, '+' a line of the new text only; ai and bi are the
// positions in the old and new lines when the step is taken.
struct LineStep {
  char kind;
  int ai, bi;
};

// The edit script of a and b: where a line of a and of b differ, the longer
// common rest decides, removing first on a tie. Past the size guard every old
// line is removed, then every new line added.
std::vector<LineStep> LineScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

}  // namespace pelmora::base
