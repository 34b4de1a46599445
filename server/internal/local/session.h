// The hosted sign-in session: SMS sign-in, the user record and short-lived
// access tokens renewed from a long-lived refresh token. The refresh token and
// the user record survive restarts in session.json; the access token never
// touches the disk and never appears in a log record.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pelmora::base {
class HttpClient;
}

namespace pelmora::local {

// ---- per-user files (shared with the folder list) ----

// The product's configuration folder: $XDG_CONFIG_HOME (else $HOME/.config)
// followed by "Pelmora"; the temporary folder followed by "Pelmora" when neither is known.
std::string ConfigDir();

// Reads a whole file. exists is false (and no error) when it is missing.
struct FileRead {
  bool exists = false;
  std::string data;
  base::Error err;  // set when it exists but cannot be read
};
FileRead ReadWholeFile(const std::string& path);

// Creates dir and its missing parents with the given mode (an existing folder is kept as it is).
base::Error MakeDirs(const std::string& dir, unsigned mode);

// Creates path's folder (and missing parents) with mode 0700, then writes data to
// a temporary file in that folder (mode 0600) and renames it over path.
base::Error WritePrivateFile(const std::string& path, const std::string& data);

// Renames path to path + ".bad" (replacing an older one) and makes the copy
// private (mode 0600); a missing path is no error.
base::Error MoveAside(const std::string& path);

// Removes the temporaries that WritePrivateFile leaves beside path when the
// program is killed during a save (".name.XXXXXX"), when they are older than a
// minute: a second copy of the program may be saving right now.
void RemoveStaleTemporaries(const std::string& path);

// ---- the session ----

class Session {
 public:
  // api is the hosted service base URL (trailing "/" removed). file is session.json's
  // path; empty means ConfigDir()/session.json. Loads the stored sign-in when possible;
  // a damaged file starts signed out and is moved aside to "session.json.bad" at the next save.
  explicit Session(std::string api, std::string file = "");
  ~Session();

  // {"api": ..., "signed_in": ..., "user": ...} (keys in sorted order; user null when unknown).
  base::Json Status();
  base::Error SendCode(const base::Ctx& ctx, const std::string& phone);
  base::Result<base::Json> Verify(const base::Ctx& ctx, const std::string& phone, const std::string& code);
  // The hosted service cannot be used at this address (not https to a host
  // that is not loopback); every call to it fails with this error. Null when it can.
  base::Error urlError();

  // A valid access token, renewed when it expires within 60 s. Concurrent callers wait
  // for one renewal. "signed_out" without sign-in or when the service refuses the renewal
  // (which signs out); "network" when the service cannot be reached.
  base::Result<std::string> Token(const base::Ctx& ctx);
  base::Error Logout(const base::Ctx& ctx);

  const std::string& API() const { return api_; }
  const std::string& file() const { return file_; }

  // Replaces the clock (tests).
  void SetClock(std::function<base::Time()> now);

 private:
  base::Error post(const base::Ctx& ctx, const std::string& path, const base::Json& body, base::Json* out);
  base::Error send(const base::Ctx& ctx, const std::string& method, const std::string& path, const std::string& body,
                   const std::string& bearer, base::Json* out);
  base::Json me(const base::Ctx& ctx, const std::string& access);
  base::Error save();  // mu_ held
  void clear();        // mu_ held

  std::string api_;
  std::once_flag url_checked_;
  base::Error url_err_;
  std::string file_;
  std::unique_ptr<base::HttpClient> http_;
  std::function<base::Time()> now_;

  std::mutex mu_;
  bool damaged_ = false;
  std::string refresh_;
  base::Json user_;  // null when unknown
  std::string access_;
  base::Time expires_{};
};

// Creates the session for the given base URL. A URL that is not https to a
// host that is not loopback is refused where it would be used: each call to
// the hosted service fails with a clear error (logged once), so replay mode
// and an own model key still start.
base::Result<std::shared_ptr<Session>> NewSession(const std::string& api);

}  // namespace pelmora::local
