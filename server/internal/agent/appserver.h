// The JSON line protocol: requests on one stream, replies and event
// notifications on another, one JSON object per line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine.h"
#include "agent/method.h"

namespace pelmora::agent {

// The check of the core methods' one parameter record: no params, or an
// object whose known members (id, title, text, images, mode, turn_id, name,
// project_id, since) have their types, whatever method uses them.
Error CheckCallParams(const Json& params);

class AppServer : public std::enable_shared_from_this<AppServer> {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // out receives each whole line (with its line feed) under the output lock.
  // The table starts with the core and the memory methods.
  AppServer(std::shared_ptr<Agent> agent, Writer out);

  // Adds a method to the table, in place of one of the same name.
  void Add(Method m);
  // The method of that exact name, or null.
  const Method* Find(std::string_view name) const;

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
  void addCore();
  void write(const Json& value);
  void writeError(const Json& id, const std::string& code);
  void subscribe(const Ctx& ctx, const std::string& turnID, int64_t since);

  std::shared_ptr<Agent> agent_;
  Writer out_;
  std::mutex mu_;
  std::vector<Method> methods_;
};

// A writer that writes whole lines to a file descriptor.
AppServer::Writer FdWriter(int fd);

}  // namespace pelmora::agent
