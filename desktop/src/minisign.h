// Verification of minisign signatures with libsodium: Ed25519 over the data
// ("Ed") or over its BLAKE2b-512 hash ("ED"), and the signature over the
// trusted comment.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::desktop {

// Checks sig (the text of a .minisig file, or that text in Base64) against
// the public key (the Base64 key line, or the whole .pub file text).
// Returns "" when the data verifies, else the reason.
std::string VerifyMinisign(std::string_view publicKey, std::string_view signature, std::string_view data);

// The text every verification failure of an update carries.
inline constexpr const char* kSignatureFailed = "The signature verification failed";

}  // namespace pelmora::desktop
