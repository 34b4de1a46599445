/*
 * Checks the lookup rules on sample request paths. Checks that every embedded file unpacks to the
 * same bytes as its source under TESTPAGE_DIR, and that a damaged stream is refused. Checks
 * content types by extension.
 */
#include "assets.h"

#include <gtest/gtest.h>

#include "testing/files.h"

namespace pelmora::desktop {
namespace {

TEST(Assets, LookupByRequestPath) {
  auto files = EmbeddedFiles();
  ASSERT_FALSE(files.empty());
  struct Case {
    const char* path;
    const char* found;  // nullptr: not found
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/index.html?v=1#top", "index.html"},
      {"/app.js", "app.js"},
      {"/style.css", "style.css"},
      {"/missing.js", nullptr},
      {"/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"//index.html", "index.html"},
      {"/a//b", nullptr},
      {"/%2e%2e/index.html", nullptr},
      {"/app.js/", nullptr},
  };
  // All leading slashes are stripped, so "//index.html" is still found, while an inner "//" is
  // refused.
  for (const auto& c : cases) {
    const EmbeddedFile* f = FindAsset(files, c.path);
    if (!c.found) {
      EXPECT_EQ(f, nullptr) << c.path;
    } else {
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_STREQ(f->path, c.found) << c.path;
    }
  }
}

TEST(Assets, EveryFileDecompressesToItsSource) {
  for (const auto& f : EmbeddedFiles()) {
    auto body = Decompress(f);
    ASSERT_TRUE(body) << f.path;
    EXPECT_EQ(*body, testing::Slurp(std::string(TESTPAGE_DIR) + "/" + f.path)) << f.path;
    // Brotli adds a few bytes to input it cannot shrink; 16 bounds that overhead.
    EXPECT_LT(f.size, f.rawSize + 16) << f.path;
  }
  // A damaged stream is refused, not served.
  const auto& first = EmbeddedFiles()[0];
  std::string broken(reinterpret_cast<const char*>(first.data), first.size);
  // XOR with 0x55 flips four bits of one byte in the middle of the stream.
  broken[broken.size() / 2] ^= 0x55;
  // rawSize stays correct, so only the decoder's own failure can refuse this entry.
  EmbeddedFile bad{first.path, reinterpret_cast<const unsigned char*>(broken.data()), broken.size(), first.rawSize};
  EXPECT_FALSE(Decompress(bad));
}

TEST(Assets, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"assets/index-3f2a.js", "text/javascript"},
      {"assets/index-3f2a.CSS", "text/css"},
      {"fonts/geist.woff2", "font/woff2"},
      {"logo.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"manifest.json", "application/json"},
      {"a.wasm", "application/wasm"},
      {"LICENSE", "application/octet-stream"},
      {"dir.v1/file", "application/octet-stream"},
      {"archive.unknown", "application/octet-stream"},
  };
  // The extension is lowercased first, so ".CSS" gives text/css. Unknown or missing extensions
  // give application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace pelmora::desktop
