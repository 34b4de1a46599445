// Random pairs of line lists for comparing diff algorithms: texts made of
// few distinct one-letter lines, so that many alignments tie, and a few
// inserts, deletes and replacements between them.
#pragma once

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::testing {

inline std::pair<std::vector<std::string>, std::vector<std::string>> RandomLineEdit(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::vector<std::string> a;
  int n = pick(40);
  for (int i = 0; i < n; ++i) a.push_back(std::string(1, static_cast<char>('a' + pick(4))));
  std::vector<std::string> b = a;
  for (int e = pick(5); e >= 0; --e) {
    int at = b.empty() ? 0 : pick(static_cast<int>(b.size()) + 1);
    switch (pick(3)) {
      case 0: b.insert(b.begin() + at, std::string(1, static_cast<char>('a' + pick(5)))); break;
      case 1:
        if (at < static_cast<int>(b.size())) b.erase(b.begin() + at);
        break;
      default:
        if (at < static_cast<int>(b.size())) b[at] = std::string(1, static_cast<char>('a' + pick(5)));
    }
  }
  return {std::move(a), std::move(b)};
}

}  // namespace pelmora::testing
