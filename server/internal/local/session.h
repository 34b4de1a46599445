// The hosted sign-in session: SMS sign-in, the user record and short-lived
// access tokens renewed from a long-lived refresh token. The refresh token and
// the user record survive restarts in session.json; the access token never
// touches the disk and never appears in a log record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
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

// The largest configuration file read; a larger one counts as damaged.
inline constexpr int64_t kConfigFileLimit = 4 << 20;

// Reads a whole configuration file. exists is false (and no error) when it is
// missing. Anything but a regular file of at most kConfigFileLimit bytes is an
// error (a FIFO or a device is never waited on or read).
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

// Takes an exclusive advisory lock (flock) on the lock file beside path
// (path + ".lock", created with mode 0600 in path's folder, which is created
// with mode 0700 when missing), waiting for other holders, also in other
// processes. The lock lasts while the returned descriptor is open.
base::Result<base::Fd> LockBeside(const std::string& path);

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
  // The renewal is made without holding the state's lock: Status and the other
  // methods answer during it. A renewed token that cannot be saved is used all
  // the same (the failure is logged once).
  base::Result<std::string> Token(const base::Ctx& ctx);
  // A fresh access token in place of rejected, which the service refused
  // before its expiry: renews unless another caller has done so already. Fails as Token.
  base::Result<std::string> Renew(const base::Ctx& ctx, const std::string& rejected);
  // Signs out; session.json is removed unless it holds another sign-in by now
  // (made by another copy of the program sharing the file).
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
  // Writes the sign-in, or when signed out removes the file if it holds no
  // sign-in other than signedOut (mu_ held).
  base::Error save(const std::string& signedOut = "");
  void clear();        // mu_ held
  bool fresh() const;  // an access token valid beyond the renewal margin (mu_ held)

  std::string api_;
  std::once_flag url_checked_;
  base::Error url_err_;
  std::string file_;
  std::unique_ptr<base::HttpClient> http_;
  std::function<base::Time()> now_;

  std::mutex renew_mu_;  // held across a renewal: one at a time
  std::mutex mu_;
  bool damaged_ = false;
  bool save_failure_logged_ = false;
  uint64_t generation_ = 0;  // changes at every sign-in and sign-out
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
