// Small file and environment helpers shared by the test programs.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::testing {

// The whole file as bytes ("" when it cannot be read).
std::string Slurp(const std::string& path);
// Writes data as the whole file, creating missing parent folders.
void Spit(const std::string& path, const std::string& data);
// The permission bits of path (a test failure when it cannot be stat'ed).
mode_t ModeOf(const std::string& path);

// A fresh folder under the temporary folder, removed with everything in it
// when it goes out of scope.
struct TempDir {
  std::string path;
  explicit TempDir(const char* tag = "pelmora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Saves the named environment variables and restores them (or their absence)
// when it goes out of scope.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<const char*> names);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pelmora::testing
