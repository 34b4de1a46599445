// The self-updater: reads the update manifest, compares versions, downloads
// the installer with progress, verifies its minisign signature and starts it.
//
// It knows nothing of windows or of the server child: the caller passes the
// endpoint, the public key and the running version, and the step that stops
// the server before the installer starts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/httpclient.h"
#include "base/json.h"

namespace pelmora::desktop {

// The platform key of this build's manifest entry.
inline constexpr const char* kPlatformKey = "linux-x86_64";

// A semantic version (major.minor.patch, optional pre-release and build).
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // "" for a release
  std::string build;  // ignored when comparing
};
std::optional<Version> ParseVersion(std::string_view s);
// Negative, zero or positive as a sorts before, with or after b.
int CompareVersions(const Version& a, const Version& b);

// An RFC 3339 time in the form the page shows: "2026-05-01 9:05:00.0 +00:00:00"
// (the offset kept as written). Nothing when it is no RFC 3339 time.
std::optional<std::string> DateText(std::string_view rfc3339);

// What a manifest offers for this platform.
struct Release {
  std::string version;
  std::string current;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // already in DateText form
  std::string url;
  std::string signature;
};

// Reads a manifest. An error for a malformed one or one without an entry for
// platform (a key qualified by the installer kind is looked up first).
base::Result<Release> ParseManifest(const base::Json& manifest, const std::string& platform = kPlatformKey);

// The page's `UpdateInfo`: keys version, current, notes, date in this order.
base::Json UpdateInfo(const Release& r);
std::string UpdateInfoJSON(const Release& r);

// A download without an announced length may not grow beyond this.
inline constexpr uint64_t kMaxUnannouncedDownload = uint64_t(1) << 30;

struct UpdaterSettings {
  std::string endpoint;   // the manifest address; placeholders {{current_version}} {{target}} {{arch}} {{bundle_type}}
  std::string publicKey;  // minisign public key (Base64 line, .pub text, or that text in Base64)
  std::string currentVersion;      // the running program's version
  bool allowLoopbackHttp = false;  // plain http to 127.0.0.1/localhost (test builds only)
  // The most a download without an announced length may bring (tests lower it).
  uint64_t maxUnannouncedDownload = kMaxUnannouncedDownload;
};
// Redirects followed per request (each to an address the updater accepts).
inline constexpr int kMaxRedirects = 5;

// Null when the settings' public key is one the updater can use, else why
// not. The program checks its compiled-in key with this when it starts.
base::Error CheckPublicKey(const std::string& publicKey);

// The reason phrase of an HTTP status code ("I'm a teapot" for 418).
std::string ReasonPhrase(int status);

// Progress of a download: bytes so far and the announced length, if any.
using ProgressFn = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings s) : s_(std::move(s)) {}

  // The release when the manifest offers a newer version, nothing when not.
  base::Result<std::optional<Release>> Check() const;

  // Streams r's installer into a fresh private folder (progress once per
  // whole percent of the announced length, else at most every 100 ms, and
  // at the end; never more than the announced length, or than
  // maxUnannouncedDownload without one), verifies the file, then calls
  // stopServer, verifies it once more and starts it as
  // [installer, "--passive"], detached. Returns the started installer's path.
  // Nothing is stopped or started when the download or its signature is bad,
  // and a failed install leaves no file behind.
  base::Result<std::string> Install(const Release& r, const ProgressFn& progress,
                                    const std::function<void()>& stopServer) const;

  // The endpoint with its placeholders filled in.
  std::string EndpointURL() const;

 private:
  base::Error checkURL(const std::string& url) const;
  base::Result<int> fetch(const std::string& url, const char* accept,
                          const std::function<base::Error(const base::HttpResponse&)>& onHead,
                          const std::function<base::Error(std::string_view)>& onBody) const;
  UpdaterSettings s_;
};

}  // namespace pelmora::desktop
