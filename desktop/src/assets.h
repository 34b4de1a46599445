// The front-end files compiled into the program, brotli-compressed, looked up
// by path and served with a content type by extension.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelmora::desktop {

struct EmbeddedFile {
  const char* path;           // relative to the front-end folder, "/" separated
  const unsigned char* data;  // brotli stream
  size_t size;                // compressed size
  size_t rawSize;             // size after decompression
};

// The tables the build generates (sorted by path): the front-end folder and
// the window icons.
std::span<const EmbeddedFile> EmbeddedFiles();
std::span<const EmbeddedFile> EmbeddedIcons();

// The file for a request path ("/", "" and "/index.html" name index.html;
// the query and fragment are ignored; "." and ".." segments are refused).
const EmbeddedFile* FindAsset(std::span<const EmbeddedFile> files, std::string_view requestPath);

// The file's bytes, or nothing when its stream is damaged.
std::optional<std::string> Decompress(const EmbeddedFile& f);

// The content type for a file name by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace pelmora::desktop
