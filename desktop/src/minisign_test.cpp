/*
 * Tests VerifyMinisign against signatures made by the MinisignKey helper in temporary directories.
 * A table of key, signature and data forms must each pass or fail, and every failure must carry
 * the common prefix. A second test edits the trusted comment and expects that specific reason.
 */
#include "minisign.h"

#include <gtest/gtest.h>

#include "test_keys.h"

namespace pelmora::desktop {
namespace {

using testkeys::Base64;
using testkeys::MinisignKey;

TEST(Minisign, VerifiesSignaturesMadeByTheTool) {
  testing::TempDir a("pelmora-sig-a"), b("pelmora-sig-b");
  MinisignKey key(a.path), other(b.path);
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL byte, which a plain C string literal would cut the data
  // at.
  std::string data = "installer bytes\x00\x01\x02 and more"s;
  std::string prehashed = key.Sign(data);
  std::string legacy = key.Sign(data, "legacy", true);
  // The two signatures must differ, or the legacy cases would only repeat the prehashed ones.
  ASSERT_NE(prehashed, legacy);

  struct Case {
    const char* name;
    std::string pub, sig, data;
    bool ok;
  } cases[] = {
      {"prehashed", key.PublicKey(), prehashed, data, true},
      {"legacy", key.PublicKey(), legacy, data, true},
      {"signature file in Base64", key.PublicKey(), Base64(prehashed), data, true},
      {"whole .pub file", key.PublicKeyFile(), prehashed, data, true},
      {"another key", other.PublicKey(), prehashed, data, false},
      {"changed data", key.PublicKey(), prehashed, data + "!", false},
      {"changed data, legacy", key.PublicKey(), legacy, "x" + data.substr(1), false},
      {"empty data", key.PublicKey(), prehashed, "", false},
      {"garbage signature", key.PublicKey(), "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", data, false},
      {"not Base64", key.PublicKey(), "%%%", data, false},
      {"empty key", "", prehashed, data, false},
  };
  for (const auto& c : cases) {
    std::string why = VerifyMinisign(c.pub, c.sig, c.data);
    EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
    if (!c.ok) {
      // rfind at position 0 is true only when the reason starts with kSignatureFailed.
      EXPECT_EQ(why.rfind(kSignatureFailed, 0), 0u) << c.name << ": " << why;
    }
  }
}

TEST(Minisign, TrustedCommentIsCovered) {
  testing::TempDir d("pelmora-sig");
  MinisignKey key(d.path);
  std::string sig = key.Sign("data", "timestamp:1 file:installer");
  std::string forged = sig;
  size_t at = forged.find("timestamp:1");
  ASSERT_NE(at, std::string::npos);
  // Only the timestamp changes, so the data signature still holds and the failure must come from
  // the global signature over the comment.
  forged.replace(at, 11, "timestamp:2");
  EXPECT_EQ(VerifyMinisign(key.PublicKey(), sig, "data"), "");
  EXPECT_NE(VerifyMinisign(key.PublicKey(), forged, "data").find("trusted comment"), std::string::npos);
}

}  // namespace
}  // namespace pelmora::desktop
