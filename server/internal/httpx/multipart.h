// Uploads: the file part of a multipart/form-data body, and the content type
// of bytes by the image signatures of the MIME Sniffing standard.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::httpx {

struct FormFile {
  std::string filename;
  std::string content_type;  // as the part declared it
  std::string_view data;     // a view into the body
};

enum class FormResult { Ok, NotMultipart, Malformed, Missing };

// Finds the first file part (a part with a file name) of the form field
// `field` in a body of the given Content-Type.
FormResult FindFormFile(std::string_view contentType, std::string_view body, std::string_view field, FormFile* out);

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the bytes
// begin with that type's signature, else "".
std::string SniffImage(std::string_view data);

}  // namespace pelmora::httpx
