// Test helper: minisign key pairs and signatures made by the minisign tool.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "testing/files.h"

namespace pelmora::desktop::testkeys {

class MinisignKey {
 public:
  // Runs the minisign tool to write an unencrypted key pair into dir, overwriting any existing
  // one. A non-zero exit is recorded as a test failure, but construction continues.
  explicit MinisignKey(const std::string& dir) : dir_(dir) {
    std::string cmd = "minisign -G -f -W -p '" + pub() + "' -s '" + sec() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The Base64 key line of the .pub file.
  std::string PublicKey() const {
    // Keeps the last non-empty line that does not start with "untrusted comment:". The result is
    // empty when the file has no such line.
    std::string text = testing::Slurp(pub());
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.rfind("untrusted comment:", 0) != 0) last = line;
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return last;
  }
  std::string PublicKeyFile() const { return testing::Slurp(pub()); }
  // The .minisig text for data (prehashed unless legacy).
  std::string Sign(const std::string& data, const std::string& trusted = "timestamp:1 file:installer",
                   bool legacy = false) const {
    // Every call overwrites the same payload and .minisig files in dir, so only the returned text
    // survives the next call. legacy adds -l and trusted becomes the -t comment.
    std::string file = dir_ + "/payload", sig = dir_ + "/payload.minisig";
    testing::Spit(file, data);
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec() + "' -m '" + file + "' -x '" +
                      sig + "' -t '" + trusted + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return testing::Slurp(sig);
  }

 private:
  std::string pub() const { return dir_ + "/key.pub"; }
  std::string sec() const { return dir_ + "/key.sec"; }
  std::string dir_;
};

// Standard Base64 with padding. The computed length includes a terminating NUL, which resize
// drops: 2 bytes give a 5-byte buffer, then 4 characters.
inline std::string Base64(const std::string& s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace pelmora::desktop::testkeys
