// What the window lets its page do: the content security policy sent with
// every page response, and which navigations go ahead, go to the system
// browser instead, or are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::desktop {

// The scheme and origin of the embedded front end, and of HTML artifacts.
inline constexpr const char* kAppScheme = "pelmora";
inline constexpr const char* kAppOrigin = "pelmora://localhost";
inline constexpr const char* kArtifactScheme = "pelmora-artifact";
// The development front end (development builds only).
inline constexpr const char* kDevOrigin = "http://localhost:1420";

// The policy of the app's own pages.
std::string ContentSecurityPolicy();
// The policy of HTML artifacts: anything goes inside their sandboxed frame,
// except reaching the network.
std::string ArtifactContentSecurityPolicy();

// True when uri belongs to the app's own origin (the development origin too
// when devOrigin is set).
bool IsAppURI(std::string_view uri, bool devOrigin = false);
// http, https, mailto and tel addresses: the ones handed to the system browser.
bool IsExternalURL(std::string_view uri);

// The artifact id of an address on the artifact scheme, nothing for others.
std::optional<std::string> ArtifactId(std::string_view uri);

enum class Navigation { Allow, OpenExternally, Refuse };

// A navigation in any frame (the main frame's own check is below): frames may
// show the app, artifacts, loopback or https previews, blob/data documents
// and about:blank or about:srcdoc; mailto and tel go to the system; anything else (a dropped
// file:// path, javascript:, unknown schemes) is refused.
Navigation ClassifyNavigation(std::string_view uri, bool devOrigin = false);
// The main frame's document: only the app's origin stays; http and https
// addresses go to the system browser.
Navigation ClassifyMainFrame(std::string_view uri, bool devOrigin = false);

}  // namespace pelmora::desktop
