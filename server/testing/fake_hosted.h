// A fake of the hosted service on 127.0.0.1: SMS sign-in, token renewal,
// logout, the user record and the model proxy below /v1/llm.
//
//   testing::FakeHosted hosted;               // code "123456" signs in any phone
//   local::Session s(hosted.URL(), file);
//   hosted.SetChat([](const ServerRequest& r, ResponseWriter& w) { ... });  // /v1/llm/...
//   hosted.ProxyChat(chat.URL());   // or: /v1/llm/... forwarded to a FakeChat, streamed back
//
// Error answers have the service's form {"error":{"code":"..."}}: "invalid_phone",
// "invalid_code", "invalid_refresh_token", "unauthorized".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "testing/http_server.h"

namespace pelmora::testing {

class FakeHosted {
 public:
  FakeHosted();
  ~FakeHosted();

  // "http://127.0.0.1:PORT".
  std::string URL() const { return server_.URL(); }
  HttpServer& server() { return server_; }
  // Every request received so far.
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  // The requests to one path.
  std::vector<ServerRequest> RequestsTo(const std::string& path) const;
  void Close() {
    life_.second();
    server_.Close();
  }

  // The code that signs in (default "123456").
  void SetCode(std::string code);
  // Lifetime given to new access tokens, in seconds (default 3600).
  void SetExpiresIn(int64_t seconds);
  // Whether renewals hand out a new refresh token (default false).
  void SetRotateRefresh(bool rotate);
  // The user record /v1/me answers (default {"id":"user-1","phone":<phone>}); a
  // status of 300 or more makes /v1/me fail with that status.
  void SetMe(std::optional<base::Json> record, int status = 200);
  // The next renewals answer this status and body instead (until cleared with status 0).
  void FailRefresh(int status, std::string body);
  // Revokes every access token handed out so far, before its expiry: requests
  // with them get 401 "unauthorized"; renewals hand out working ones again.
  void RevokeAccess();
  // Revokes every refresh token handed out so far: their renewals are refused
  // with 401 "invalid_refresh_token".
  void RevokeRefresh();
  // Renewals wait for the signal before they answer (null: no wait).
  void HoldRefresh(base::SignalPtr gate);
  // Handles authorised requests below /v1/llm/ (default: 404). Requests without a
  // valid access token get 401 "unauthorized" and never reach it.
  void SetChat(Handler h);
  // Forwards authorised requests below /v1/llm/ to base (a FakeChat's URL): the
  // rest of the path and the body go on with Content-Type and Accept, never the
  // user's Authorization; status, Content-Type and body stream back piece by piece.
  void ProxyChat(const std::string& base);

  // Phones that codes were sent to, in order.
  std::vector<std::string> SentCodes() const;
  // Number of renewals answered (successful or not).
  int Refreshes() const;
  // Refresh tokens revoked by logout.
  std::vector<std::string> LoggedOut() const;
  // True when token is a live access token.
  bool ValidAccess(const std::string& token) const;

 private:
  std::string tokens(const std::string& phone, bool withRefresh);
  void reply(ResponseWriter& w, int status, const base::Json& body);

  HttpServer server_;
  mutable std::mutex mu_;
  std::string code_ = "123456";
  int64_t expires_in_ = 3600;
  bool rotate_ = false;
  std::optional<base::Json> me_;
  int me_status_ = 200;
  int fail_status_ = 0;
  std::string fail_body_;
  base::SignalPtr hold_;
  Handler chat_;
  base::HttpClient upstream_;
  // Ends forwarded requests when the fake is closed.
  std::pair<base::Ctx, base::CancelFunc> life_ = base::WithCancel(base::Background());
  int counter_ = 0;
  int refreshes_ = 0;
  std::vector<std::string> sent_;
  std::vector<std::string> logged_out_;
  std::map<std::string, std::string> access_;   // access token -> phone
  std::map<std::string, std::string> refresh_;  // refresh token -> phone
};

}  // namespace pelmora::testing
