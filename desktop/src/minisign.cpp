#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace pelmora::desktop {

namespace {

std::optional<std::string> fromBase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string failed(const char* why) { return std::string(kSignatureFailed) + ": " + why; }

}  // namespace

std::string VerifyMinisign(std::string_view publicKey, std::string_view signature, std::string_view data) {
  if (sodium_init() < 0) return failed("the crypto library cannot start");

  // The key: the last non-comment line of a .pub file, or the bare line.
  std::string_view keyLine;
  for (auto l : lines(publicKey))
    if (!l.empty() && !startsWith(l, "untrusted comment:")) keyLine = l;
  auto key = fromBase64(keyLine);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return failed("invalid public key");

  std::string sigText(signature);
  if (!startsWith(sigText, "untrusted comment:")) {
    auto decoded = fromBase64(signature);
    if (!decoded) return failed("invalid signature encoding");
    sigText = *decoded;
  }
  auto ls = lines(sigText);
  if (ls.size() < 4 || !startsWith(ls[0], "untrusted comment:") || !startsWith(ls[2], "trusted comment: "))
    return failed("invalid signature file");
  auto sig = fromBase64(ls[1]);
  auto global = fromBase64(ls[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return failed("invalid signature file");
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return failed("unsupported signature algorithm");
  if (sig->compare(2, 8, *key, 2, 8) != 0) return failed("the signature was made with another key");

  auto pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  auto sigBytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  if (alg == "ED") {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sigBytes, hash, sizeof hash, pk);
  } else {
    rc = crypto_sign_verify_detached(sigBytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
  }
  if (rc != 0) return failed("the file does not match its signature");

  std::string_view trusted = ls[2].substr(std::strlen("trusted comment: "));
  std::string signedComment = sig->substr(10, 64) + std::string(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()), signedComment.size(),
                                  pk) != 0)
    return failed("the trusted comment does not match its signature");
  return "";
}

}  // namespace pelmora::desktop
