// The scripted replay model and its three demo tools: a realistic turn with
// no outside service and no change to the user's files.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces.h"

namespace pelmora::replay {

// Pauses of the script. Benchmarks switch them off with Fast().
struct Pacing {
  std::chrono::milliseconds piece{18};
  std::chrono::milliseconds shell_line{60};
  std::chrono::milliseconds patch{300};
  std::chrono::milliseconds search{400};
  static Pacing Fast() {
    return Pacing{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                  std::chrono::milliseconds(0)};
  }
};

// Host of the two demo search result URLs.
inline constexpr const char* kDocsHost = "https://nextjs.org";

class Model : public agent::Model {
 public:
  explicit Model(Pacing p = {}) : pacing_(p) {}
  base::Error Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                     const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) override;

 private:
  Pacing pacing_;
};

// The replay tool table: "shell", "apply_patch" and "web_search".
agent::Tools Tools(Pacing p = {});

// The script pieces for a user text (Chinese when it holds a Han character).
struct Script {
  std::string reasoning, opening, final;
};
Script scriptFor(const std::string& text);
bool isChinese(const std::string& text);
// A text cut into pieces of 3 runes (starting at code point 127 or above) or 6 runes.
std::vector<std::string> pieces(const std::string& text);
// The schema of one required text property.
base::Json schema(const std::string& property);

}  // namespace pelmora::replay
