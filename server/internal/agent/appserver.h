// The JSON line protocol: requests on one stream, replies and event
// notifications on another, one JSON object per line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/engine.h"

namespace pelmora::agent {

class AppServer : public std::enable_shared_from_this<AppServer> {
 public:
  using Writer = std::function<void(std::string_view line)>;
  using Hook = std::function<RPCResult(const Ctx& ctx, const std::string& method, const Json& params)>;

  // out receives each whole line (with its line feed) under the output lock.
  AppServer(std::shared_ptr<Agent> agent, Writer out);
  ~AppServer();

  // The host methods, offered every request first.
  Hook Extra;
  // Longest accepted request line, its line feed included.
  size_t maxLine = 4u << 20;

  // Reads requests from fd until it ends. A line longer than maxLine is
  // answered invalid_request and skipped. Returns a read error, else null.
  Error Serve(const Ctx& ctx, int fd);
  // Handles one request line (trimmed, non-empty) and writes its reply.
  void HandleLine(const Ctx& ctx, std::string_view line);

  // Wire code of an error.
  static std::string errorCode(const Error& err);

  // Ends every subscription and refuses new ones; once it returns no event
  // line is written any more. Replies are still written.
  void Close();
  // Subscriptions still running (for tests).
  size_t subscriptions();

 private:
  Result<Json> handle(const Ctx& ctx, const std::string& method, const Json& params);
  void write(const Json& value);
  void writeLine(std::string line);
  // rawID: the request's id as written, or "null".
  void writeError(const std::string& rawID, const std::string& code);
  void subscribe(const Ctx& ctx, const std::string& turnID, int64_t since);
  void writeEvent(const Event& e);
  void endSubscription(uint64_t id);

  std::shared_ptr<Agent> agent_;
  Writer out_;
  std::mutex mu_;  // output lock

  // The last event line, kept so that followers of one turn share one encoding.
  std::mutex encodeMu_;
  const Event* encodedEvent_ = nullptr;
  int64_t encodedSeq_ = 0;
  std::string encodedTurn_, encodedLine_;

  // Subscriptions by id, with their registration on the cancellation of the
  // context they were made under. Handles are destroyed outside subsMu_.
  struct Sub {
    SubscriptionPtr handle;
    Ctx ctx;
    uint64_t reg = 0;
  };
  std::mutex subsMu_;
  uint64_t nextSub_ = 1;
  bool closed_ = false;
  std::set<uint64_t> endedEarly_;  // ended before their handle was kept
  std::map<uint64_t, Sub> subs_;   // last: dropped first
};

// A writer that writes whole lines to a file descriptor.
AppServer::Writer FdWriter(int fd);

}  // namespace pelmora::agent
