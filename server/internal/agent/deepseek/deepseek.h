// The production model client: DeepSeek-style chat completions over HTTPS,
// with the user's own API key or through the hosted model proxy with the
// signed-in user's access token.
//
// Stream sends one streamed request and delivers reasoning and answer text as
// they arrive, then (at a clean end of the stream) the provider's hosted-tool
// record, the complete tool calls in index order and the usage. Complete sends
// one short non-streamed request (titles, automatic memory). The client never
// retries, except once after a refused access token (see Config::renew). Every failure of the provider or the transport
// wraps agent::ErrModel (a 429 also agent::ErrRateLimited); a cancelled context gives the context's error unchanged.
// Credentials are never logged and are sent only over https (or to a loopback host).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "base/httpclient.h"

namespace pelmora::deepseek {

// The provider's public endpoint, used when Config::BaseURL is empty.
extern const char* const kDefaultBaseURL;
// The cause reported when no stream line arrived within the idle limit.
extern const base::Error errIdleTimeout;  // "stream idle timeout"

// Returns the bearer credential for one request.
using TokenFn = std::function<base::Result<std::string>(const base::Ctx&)>;
// Returns a new bearer credential in place of rejected, which the service answered with status 401.
using RenewFn = std::function<base::Result<std::string>(const base::Ctx&, const std::string& rejected)>;

struct Config {
  std::string base_url;    // empty: kDefaultBaseURL; trailing "/" are dropped
  std::string api_key;     // bearer credential when Token is not set
  std::string model;       // empty: "deepseek-flash"
  std::string effort;      // empty: DEEPSEEK_EFFORT (trimmed), else "low"
  bool web_tools = false;  // offer the provider's hosted web search and page reading
  TokenFn token;           // when set, asked before every request; wins over APIKey
  // With token: a request answered 401 is sent once more with the credential renew gives.
  RenewFn renew;
  // Transport limits: time until the response headers, and the longest quiet
  // spell inside a stream.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
};

class Model : public agent::Model, public agent::Completer {
 public:
  explicit Model(Config cfg);  // use New
  base::Error Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                     const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) override;
  agent::Completion Complete(const base::Ctx& ctx, const std::string& prompt) override;
  // The configuration with its defaults resolved.
  const Config& config() const { return cfg_; }

 private:
  struct Sink;
  base::Error post(const base::Ctx& ctx, base::HttpClient& client, const std::string& path, const base::Json& body,
                   Sink& sink);
  Config cfg_;
  std::unique_ptr<base::HttpClient> client_;  // header timeout only
  std::unique_ptr<base::HttpClient> stream_;  // header and idle timeouts
};

// Resolves the defaults of cfg; never fails.
std::shared_ptr<Model> New(Config cfg);

// The request form of engine messages.
base::Json encode(const std::vector<agent::Message>& msgs);

}  // namespace pelmora::deepseek
