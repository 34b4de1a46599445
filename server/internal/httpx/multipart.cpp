/*
 * Finds the uploaded file of one form field in a multipart/form-data body, and names an image type
 * from a body's first bytes. param splits a header value into its lowercased main value and one
 * named parameter. FindFormFile uses it on the request's Content-Type to get the boundary, then on
 * each part's Content-Disposition to get name and filename. It walks the body boundary by boundary
 * and stops at the first matching part, returning a view into the body.
 */
#include "httpx/multipart.h"

#include <cstring>
#include <vector>

#include "base/text.h"

namespace pelmora::httpx {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A header value's parameters ("type; a=b; c=\"d\""): the value before the
// first ";" in *value, the parameter named key in *param. False when the
// parameter list is malformed.
bool param(std::string_view header, std::string_view key, std::string* value, std::string* out, bool* found) {
  *found = false;
  // With no ";", semi is npos, so the whole header becomes the value and rest stays empty:
  // "text/plain" gives value "text/plain" and found false.
  size_t semi = header.find(';');
  *value = base::ToLowerASCII(trim(header.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim(rest);
    if (rest.empty()) break;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = base::ToLowerASCII(trim(rest.substr(0, eq)));
    rest = trim(rest.substr(eq + 1));
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash takes the next byte literally, so "a\"b" gives a"b; a backslash as the last
        // byte leaves the string unclosed.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          v.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          v.push_back(rest[i]);
        }
      }
      if (!closed) return false;
      rest = rest.substr(i + 1);
      size_t next = rest.find(';');
      // Only blanks may come between the closing quote and the next ";", so "x"y fails.
      if (!trim(rest.substr(0, next)).empty()) return false;
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      v = std::string(trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    // The first occurrence wins, but later duplicates are still parsed, so a malformed one still
    // fails the list.
    if (name == key && !*found) {
      *out = v;
      *found = true;
    }
  }
  return true;
}

}  // namespace

FormResult FindFormFile(std::string_view contentType, std::string_view body, std::string_view field, FormFile* out) {
  std::string type, boundary;
  bool has = false;
  // An unparsable Content-Type counts as NotMultipart, not Malformed.
  if (!param(contentType, "boundary", &type, &boundary, &has)) return FormResult::NotMultipart;
  if (type != "multipart/form-data" || !has || boundary.empty() || boundary.size() > 70)
    return FormResult::NotMultipart;
  const std::string dash = "--" + boundary;
  // Each later boundary owns the CRLF before it, so a part's data never ends with that CRLF.
  const std::string delim = "\r\n--" + boundary;
  // The first boundary line may follow a preamble.
  size_t pos;
  // With boundary "xy", a body starting "--xy\r\n" gives pos 4, at the CRLF.
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    size_t d = body.find(delim);
    if (d == std::string_view::npos) return FormResult::Malformed;
    pos = d + delim.size();
  }
  for (;;) {
    // After a boundary: "--" ends the body, else optional blanks and CRLF.
    if (body.substr(pos, 2) == "--") return FormResult::Missing;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return FormResult::Malformed;
    pos += 2;
    std::string_view headers;
    size_t dataStart;
    if (body.substr(pos, 2) == "\r\n") {  // a part without header fields
      dataStart = pos + 2;
    } else {
      size_t headEnd = body.find("\r\n\r\n", pos);
      if (headEnd == std::string_view::npos) return FormResult::Malformed;
      headers = body.substr(pos, headEnd - pos);
      dataStart = headEnd + 4;
    }
    // Even a matching part needs a delimiter after it; without one the body is Malformed.
    size_t dataEnd = body.find(delim, dataStart);
    if (dataEnd == std::string_view::npos) return FormResult::Malformed;
    std::string disposition, partType;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return FormResult::Malformed;
      std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
      if (base::EqualFoldASCII(name, "Content-Disposition"))
        disposition = std::string(value);
      else if (base::EqualFoldASCII(name, "Content-Type"))
        partType = std::string(value);
    }
    std::string kind, name, filename;
    bool hasName = false, hasFile = false;
    // Without Content-Disposition, kind stays empty and the part is skipped; kind is lowercased,
    // so "Form-Data" matches.
    if (!disposition.empty()) {
      std::string ignored;
      if (!param(disposition, "name", &kind, &name, &hasName)) return FormResult::Malformed;
      if (!param(disposition, "filename", &ignored, &filename, &hasFile)) return FormResult::Malformed;
    }
    // A part with an empty filename is skipped and the search goes on.
    if (kind == "form-data" && hasName && name == field && hasFile && !filename.empty()) {
      out->filename = filename;
      out->content_type = partType;
      // out->data points into body, which must outlive it.
      out->data = body.substr(dataStart, dataEnd - dataStart);
      return FormResult::Ok;
    }
    pos = dataEnd + delim.size();
  }
}

std::string SniffImage(std::string_view d) {
  // substr clamps at the end, so short or empty input fails every test and yields "".
  auto starts = [&](std::string_view sig) { return d.substr(0, sig.size()) == sig; };
  if (starts(std::string_view("\xFF\xD8\xFF", 3))) return "image/jpeg";
  if (starts(std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The WebP test reads bytes 8 to 13, hence the 14-byte minimum.
  if (d.size() >= 14 && starts("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  return "";
}

}  // namespace pelmora::httpx
