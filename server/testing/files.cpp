/*
 * Helpers for test files, permission bits, temporary folders and environment variables, reporting
 * failures through gtest.
 */
#include "testing/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelmora::testing {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Spit(const std::string& path, const std::string& data) {
  std::error_code ec;
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary);
  f << data;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type: a regular file with mode 0100644 gives 0644; a failed stat gives 0.
  return st.st_mode & 07777;
}

TempDir::TempDir(const char* tag) {
  std::string t = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place.
  if (!::mkdtemp(t.data())) ADD_FAILURE() << "cannot make a temporary folder " << t;
  path = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

EnvGuard::EnvGuard(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
}

EnvGuard::~EnvGuard() {
  // A variable that was unset at construction is unset again.
  for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
}

}  // namespace pelmora::testing
