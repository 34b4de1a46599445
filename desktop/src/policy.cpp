/*
 * Supplies the two content security policy strings and decides where addresses may load. schemeOf
 * and hasOrigin parse case-insensitively without a URL library. IsAppURI, IsExternalURL and
 * ArtifactId build on them, and the two Classify functions combine these into Allow,
 * OpenExternally or Refuse.
 */
#include "policy.h"

#include <cctype>

namespace pelmora::desktop {

namespace {

std::string schemeOf(std::string_view uri) {
  size_t colon = uri.find(':');
  // No colon, or a colon at the start, gives "", which equals no scheme compared later. The same
  // holds for any character outside letters, digits, '+', '-' and '.'.
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string s;
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return s;
}

bool hasOrigin(std::string_view uri, std::string_view origin) {
  if (uri.size() < origin.size()) return false;
  for (size_t i = 0; i < origin.size(); i++)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != std::tolower(static_cast<unsigned char>(origin[i])))
      return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
         uri[origin.size()] == '#';
}

}  // namespace

std::string ContentSecurityPolicy() {
  return "default-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: https: http://localhost:* http://127.0.0.1:*; "
         "font-src 'self' data:; "
         "connect-src 'self' ipc: http://ipc.localhost; "
         "frame-src http://localhost:* http://127.0.0.1:* https: blob: pelmora-artifact:; "
         "media-src 'self' blob: data:";
}

std::string ArtifactContentSecurityPolicy() {
  return "default-src 'none'; "
         "script-src 'unsafe-inline' 'unsafe-eval' blob: data:; "
         "style-src 'unsafe-inline' data: blob:; "
         "img-src data: blob: https:; "
         "font-src data: https:; "
         "media-src data: blob:";
}

bool IsAppURI(std::string_view uri, bool devOrigin) {
  return hasOrigin(uri, kAppOrigin) || (devOrigin && hasOrigin(uri, kDevOrigin));
}

bool IsExternalURL(std::string_view uri) {
  std::string s = schemeOf(uri);
  if (s == "http" || s == "https") return uri.size() > s.size() + 3 && uri.substr(s.size(), 3) == "://";
  return s == "mailto" || s == "tel";
}

std::optional<std::string> ArtifactId(std::string_view uri) {
  if (schemeOf(uri) != kArtifactScheme) return std::nullopt;
  // Skips the scheme and its colon. Since schemeOf lowercases, "PELMORA-ARTIFACT:" is accepted
  // too.
  std::string_view rest = uri.substr(std::string_view(kArtifactScheme).size() + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  // The id ends at the first '/', '?' or '#'. "pelmora-artifact:" yields an empty id rather than
  // nullopt.
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

Navigation ClassifyNavigation(std::string_view uri, bool devOrigin) {
  std::string s = schemeOf(uri);
  if (IsAppURI(uri, devOrigin)) return Navigation::Allow;
  if (s == kArtifactScheme || s == "http" || s == "https" || s == "blob" || s == "data") return Navigation::Allow;
  if (s == "about") {
    // A scheme of "about" means the first six characters are "about:" in some case, so substr(6)
    // is in range. The query and fragment are cut, so "about:blank#x" gives "blank".
    std::string_view what = uri.substr(6);
    what = what.substr(0, what.find_first_of("?#"));
    return what == "blank" || what == "srcdoc" ? Navigation::Allow : Navigation::Refuse;
  }
  if (s == "mailto" || s == "tel") return Navigation::OpenExternally;
  return Navigation::Refuse;
}

Navigation ClassifyMainFrame(std::string_view uri, bool devOrigin) {
  if (IsAppURI(uri, devOrigin)) return Navigation::Allow;
  // In the main frame only the app stays. Artifact, blob, data and about addresses are refused
  // here even though sub-frames allow them.
  return IsExternalURL(uri) ? Navigation::OpenExternally : Navigation::Refuse;
}

}  // namespace pelmora::desktop
