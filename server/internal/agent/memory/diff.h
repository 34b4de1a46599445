// Line diffs of memory files in the unified style (two lines of context).
#pragma once

#include <string>
#include <vector>

namespace pelmora::agent {

// The lines of a text: one trailing "\n" dropped, then cut at every "\n".
// An empty text has no lines; a carriage return stays part of its line.
std::vector<std::string> splitLines(const std::string& text);

// Hunks "@@ -o,n +p,m @@" with 2 lines of context, joined by "\n" without a
// final line break; empty when the texts are equal. Texts too large to
// compare line by line give every old line as "-" then every new one as "+".
std::string lineDiff(const std::string& oldText, const std::string& newText);

}  // namespace pelmora::agent
