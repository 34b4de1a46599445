// The JSON line protocol: requests on one stream, replies and event
// notifications on another, one JSON object per line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

 private:
  Result<Json> handle(const Ctx& ctx, const std::string& method, const Json& params);
  void write(const Json& value);
  void writeLine(std::string line);
  // rawID: the request's id as written, or "null".
  void writeError(const std::string& rawID, const std::string& code);
  void subscribe(const Ctx& ctx, const std::string& turnID, int64_t since);

  std::shared_ptr<Agent> agent_;
  Writer out_;
  std::mutex mu_;
};

// A writer that writes whole lines to a file descriptor.
AppServer::Writer FdWriter(int fd);

}  // namespace pelmora::agent
