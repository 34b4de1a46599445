// Verification of minisign signatures with libsodium: Ed25519 over the data
// ("Ed") or over its BLAKE2b-512 hash ("ED"), and the signature over the
// trusted comment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmora::desktop {

// A minisign public key: its 8-byte key id and its 32-byte Ed25519 key.
struct MinisignPublicKey {
  std::string id;
  std::string key;
};

// Reads a public key given as the bare Base64 key line, as the whole .pub
// file text, or as that file text in Base64 (a single line of 152
// characters). The error says why it is none of these.
base::Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text);

// Checks sig (the text of a .minisig file, or that text in Base64) against
// the public key (any form ParseMinisignPublicKey reads).
// Returns "" when the data verifies, else the reason.
std::string VerifyMinisign(std::string_view publicKey, std::string_view signature, std::string_view data);
// The same for the file at path, read in pieces (a legacy "Ed" signature
// maps the file instead: it covers the bytes themselves).
std::string VerifyMinisignFile(const MinisignPublicKey& key, std::string_view signature, const std::string& path);

// The text every verification failure of an update carries.
inline constexpr const char* kSignatureFailed = "The signature verification failed";

}  // namespace pelmora::desktop
