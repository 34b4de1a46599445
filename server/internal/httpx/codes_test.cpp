/*
 * Checks that the wire-code table agrees with the shared errors and that each code has a text in
 * the web catalogs. The catalog helper finds the web locale folder relative to this source file.
 * When that path is relative, it searches upward from the test program, then parses the JSON.
 */
#include "httpx/codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "httpx/httpx.h"

using namespace pelmora;
using namespace pelmora::httpx;

namespace {

// A catalog of the web, found from this file's path (which the build may
// give relative to a folder above the test program).
Json catalog(const std::string& name) {
  // __FILE__ may be relative to some folder above the test program, so the path is tried under the
  // program's folder and under each parent in turn.
  std::filesystem::path rel = std::filesystem::path(__FILE__).parent_path() / "../../../web/src/locales" / name;
  std::filesystem::path root = rel;
  // An absolute path skips the search. Reaching the filesystem root ends it, leaving root relative
  // to the working directory.
  for (auto dir = std::filesystem::canonical("/proc/self/exe").parent_path(); !rel.is_absolute();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / rel)) {
      root = dir / rel;
      break;
    }
    if (dir == dir.parent_path()) break;
  }
  std::ifstream in(root);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = base::Parse(text.str());
  // A missing or unreadable catalog shows up here as a parse failure that names the path.
  EXPECT_FALSE(parsed.err) << root << ": " << parsed.err;
  return parsed.value;
}

}  // namespace

TEST(Codes, EachCodeHasOneStatusAndOneSharedError) {
  std::set<std::string_view> seen;
  for (const auto& c : WireCodes()) {
    // If a code were listed twice, CodeStatus would only ever return the first entry's status.
    EXPECT_TRUE(seen.insert(c.code).second) << c.code << " listed twice";
    EXPECT_EQ(CodeStatus(c.code), c.status) << c.code;
    EXPECT_EQ(CatalogKey(c.code), "errors." + std::string(c.code));
    Error e = ErrorOf(c.code);
    ASSERT_TRUE(e) << c.code;
    // This checks identity, not equality: the same shared error must come back each time.
    EXPECT_EQ(ErrorOf(c.code), e) << c.code << ": not shared";
    int status = 0;
    std::string code;
    // Wrapping checks that StatusOf finds the status through the wrapped chain, not only on the
    // node itself.
    ASSERT_TRUE(StatusOf(base::Wrap(e, "outer"), &status, &code)) << c.code;
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(base::Text(e), c.code);
  }
  EXPECT_EQ(CodeStatus("no_such_code"), 0);
  EXPECT_FALSE(ErrorOf("no_such_code"));
  EXPECT_EQ(ErrBadRequest, ErrorOf("invalid_request"));
  EXPECT_EQ(ErrUnauthorized, ErrorOf("unauthorized"));
  EXPECT_EQ(ErrForbidden, ErrorOf("forbidden"));
  EXPECT_EQ(ErrNotFound, ErrorOf("not_found"));
  EXPECT_EQ(ErrInternal, ErrorOf("internal"));
}

TEST(Codes, EveryCodeHasATextInEachCatalog) {
  for (const char* name : {"en.json", "zh-CN.json"}) {
    Json cat = catalog(name);
    for (const auto& c : WireCodes()) {
      std::string key = CatalogKey(c.code);
      // "errors.<code>": the catalogs nest by the dot.
      const Json& errors = cat.contains("errors") ? cat["errors"] : Json::object();
      std::string code(c.code);
      // A text that is present but empty or not a string counts as missing.
      bool has = errors.contains(code) && errors[code].is_string() && !errors[code].get<std::string>().empty();
      EXPECT_TRUE(has) << name << ": no text for " << key;
    }
  }
}
