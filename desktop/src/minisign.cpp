/*
 * Verifies minisign signatures with libsodium. Each entry point parses the key, then runs prepare
 * (start the library, parse the signature, match the key id). It checks the data with verifyData,
 * or for files with a streaming hash or a mapping. finish takes that outcome and also checks the
 * global signature over the signature bytes and the trusted comment. Every failure is a string
 * starting with kSignatureFailed, and success is the empty string.
 */
#include "minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd.h"

namespace pelmora::desktop {

namespace {

std::optional<std::string> fromBase64(std::string_view text) {
  // Decoded output is never longer than its Base64 text, so the text's size is enough room. The
  // string is cut to the real length once decoding succeeds.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // Spaces, tabs, CR and LF inside the text are skipped, so wrapped or CRLF text still decodes.
  // Any other bad character makes the call fail, which gives nullopt.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits on LF and drops one trailing CR per line. A final newline adds no empty last line:
// "a\nb\n" gives [a, b], while "a\n\nb" keeps the empty middle line. The views point into s, so s
// must outlive them.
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

std::string failed(const char* why) { return std::string(kSignatureFailed) + ": " + why; }

// The key from the text of a .pub file or its bare key line.
std::optional<MinisignPublicKey> keyFromText(std::string_view text) {
  // The last non-empty line that is not an untrusted comment wins, so a bare key line and a
  // two-line .pub file both yield the key line. With no such line, keyLine stays empty and is
  // rejected below either way.
  std::string_view keyLine;
  for (auto l : lines(text))
    if (!l.empty() && !l.starts_with("untrusted comment:")) keyLine = l;
  auto key = fromBase64(keyLine);
  // 42 bytes is a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key. Only the "Ed"
  // tag is accepted for keys.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0) return std::nullopt;
  return MinisignPublicKey{key->substr(2, 8), key->substr(10, 32)};
}

// Decoded parts of a signature file. parseSignature fills them, prepare compares keyId, and
// verifyData and finish use the rest.
struct Signature {
  std::string alg;     // "Ed" or "ED"
  std::string keyId;   // 8 bytes
  std::string sig;     // 64 bytes over the data or its hash
  std::string global;  // 64 bytes over sig + trusted comment
  std::string trusted;
};

std::string parseSignature(std::string_view signature, Signature& out) {
  std::string sigText(signature);
  // Text that does not begin with the comment line is taken to be the whole file in Base64, and is
  // decoded before parsing.
  if (!sigText.starts_with("untrusted comment:")) {
    auto decoded = fromBase64(signature);
    if (!decoded) return failed("invalid signature encoding");
    sigText = *decoded;
  }
  auto ls = lines(sigText);
  // The line order is fixed: untrusted comment, signature, trusted comment, global signature.
  // Lines after the fourth are ignored.
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return failed("invalid signature file");
  auto sig = fromBase64(ls[1]);
  auto global = fromBase64(ls[3]);
  // 74 bytes is 2 for the algorithm, 8 for the key id and 64 for the Ed25519 signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return failed("invalid signature file");
  out.alg = sig->substr(0, 2);
  if (out.alg != "Ed" && out.alg != "ED") return failed("unsupported signature algorithm");
  out.keyId = sig->substr(2, 8);
  out.sig = sig->substr(10, 64);
  out.global = *global;
  // The comment is kept byte for byte after its prefix, since the global signature covers exactly
  // this text.
  out.trusted = std::string(ls[2].substr(std::strlen("trusted comment: ")));
  // Only this path leaves every field of out set.
  return "";
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Checks what covers the data once the data's own check (ok) is known.
std::string finish(const MinisignPublicKey& key, const Signature& s, bool ok) {
  // The data's own check is reported first, so if both checks would fail the reason names the
  // file.
  if (!ok) return failed("the file does not match its signature");
  // The global signature covers the 64 raw signature bytes followed by the comment text. Editing
  // the comment or pairing it with another signature fails here.
  std::string signedComment = s.sig + s.trusted;
  if (crypto_sign_verify_detached(bytes(s.global), bytes(signedComment), signedComment.size(), bytes(key.key)) != 0)
    return failed("the trusted comment does not match its signature");
  return "";
}

std::string prepare(const MinisignPublicKey& key, std::string_view signature, Signature& s) {
  // sodium_init returns 0 the first time and 1 once already started, so calling it on every
  // verification is harmless. Only a negative result is a failure.
  if (sodium_init() < 0) return failed("the crypto library cannot start");
  if (auto why = parseSignature(signature, s); !why.empty()) return why;
  // A signature naming another key id is rejected before any Ed25519 work is done.
  if (s.keyId != key.id) return failed("the signature was made with another key");
  return "";
}

bool verifyData(const MinisignPublicKey& key, const Signature& s, const unsigned char* data, size_t size) {
  // "ED" signs the unkeyed 64-byte BLAKE2b hash of the data, while "Ed" signs the raw bytes.
  if (s.alg == "ED") {
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, data, size, nullptr, 0);
    return crypto_sign_verify_detached(bytes(s.sig), hash, sizeof hash, bytes(key.key)) == 0;
  }
  return crypto_sign_verify_detached(bytes(s.sig), data, size, bytes(key.key)) == 0;
}

}  // namespace

// Tries the text as given first. It then strips trailing CR, LF and spaces and tries it as Base64
// of a whole .pub file, which only counts if the decoded text starts with an untrusted comment.
base::Result<MinisignPublicKey> ParseMinisignPublicKey(std::string_view text) {
  // Started here as well because this function can be called without any verification following
  // it.
  if (sodium_init() < 0) return base::NewError(failed("the crypto library cannot start"));
  if (auto k = keyFromText(text)) return *k;
  // The whole .pub file, Base64-encoded on one line.
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
  if (auto decoded = fromBase64(t); decoded && decoded->starts_with("untrusted comment:"))
    if (auto k = keyFromText(*decoded)) return *k;
  return base::NewError(failed("invalid public key"));
}

std::string VerifyMinisign(std::string_view publicKey, std::string_view signature, std::string_view data) {
  auto key = ParseMinisignPublicKey(publicKey);
  // The key's own error text is passed through, and it already carries the kSignatureFailed
  // prefix.
  if (!key.ok()) return base::Text(key.err);
  Signature s;
  if (auto why = prepare(key.value, signature, s); !why.empty()) return why;
  return finish(key.value, s,
                verifyData(key.value, s, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// O_NOFOLLOW makes a path whose last part is a symlink fail as unreadable.
std::string VerifyMinisignFile(const MinisignPublicKey& key, std::string_view signature, const std::string& path) {
  Signature s;
  if (auto why = prepare(key, signature, s); !why.empty()) return why;
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return failed("the file cannot be read");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("the file cannot be read");
  bool ok = false;
  // The prehashed form streams the file through BLAKE2b in 64 KiB reads, so memory use does not
  // grow with the file size. Interrupted reads are retried.
  if (s.alg == "ED") {
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, 64);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("the file cannot be read");
      if (n == 0) break;
      crypto_generichash_update(&h, buf.data(), static_cast<size_t>(n));
    }
    unsigned char hash[64];
    crypto_generichash_final(&h, hash, sizeof hash);
    ok = crypto_sign_verify_detached(bytes(s.sig), hash, sizeof hash, bytes(key.key)) == 0;
  } else if (st.st_size == 0) {
    ok = verifyData(key, s, reinterpret_cast<const unsigned char*>(""), 0);
  } else {
    // The legacy form needs all the bytes in one buffer, so the file is mapped read-only and
    // unmapped once the check is done.
    void* map = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return failed("the file cannot be read");
    ok = verifyData(key, s, static_cast<const unsigned char*>(map), static_cast<size_t>(st.st_size));
    ::munmap(map, static_cast<size_t>(st.st_size));
  }
  // finish runs whatever path computed ok, so the trusted comment is always checked for files as
  // well.
  return finish(key, s, ok);
}

}  // namespace pelmora::desktop
