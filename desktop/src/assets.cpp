/*
 * Looks up, unpacks and types the front-end files built into the program. FindAsset turns a
 * request path into a table path and refuses unsafe segments before a binary search. The table
 * must be sorted by path, byte order, for that search to work. Decompress unpacks a found entry's
 * brotli stream to exactly its recorded size. ContentTypeFor picks a type from the last name's
 * extension.
 */
#include "assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace pelmora::desktop {

const EmbeddedFile* FindAsset(std::span<const EmbeddedFile> files, std::string_view p) {
  // With neither '?' nor '#', find_first_of gives npos and substr keeps the whole path.
  p = p.substr(0, p.find_first_of("?#"));
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) p = "index.html";
  for (std::string_view rest = p;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // An empty segment refuses "/a//b" and a trailing slash such as "/app.js/". A '%' refuses
    // encoded forms such as "%2e%2e", so they cannot stand in for "..".
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
        seg.find('%') != std::string_view::npos)
      return nullptr;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // lower_bound needs the table sorted by the same string_view order used here.
  auto it = std::lower_bound(files.begin(), files.end(), p, [](const EmbeddedFile& f, std::string_view key) {
    return std::string_view(f.path) < key;
  });
  if (it == files.end() || std::string_view(it->path) != p) return nullptr;
  return &*it;
}

std::optional<std::string> Decompress(const EmbeddedFile& f) {
  std::string out(f.rawSize, '\0');
  size_t outSize = out.size();
  // The buffer is fixed at rawSize, so a longer stream fails to decode. The outSize check refuses
  // a shorter one.
  if (BrotliDecoderDecompress(f.size, f.data, &outSize, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      outSize != f.rawSize)
    return std::nullopt;
  return out;
}

std::string_view ContentTypeFor(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The dot is looked for only after the last '/', so "dir.v1/file" has no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"md", "text/markdown"},      {"xml", "application/xml"},
      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  for (auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace pelmora::desktop
