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
#include <vector>

#include "agent/engine.h"
#include "agent/event_encoding.h"
#include "agent/method.h"

namespace pelmora::agent {

// The check of the core methods' one parameter record: no params, or an
// object whose known members (id, title, text, images, mode, turn_id, name,
// project_id, since) have their types, whatever method uses them.
Error CheckCallParams(const Json& params);

class AppServer : public std::enable_shared_from_this<AppServer> {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // out receives each whole line (with its line feed) under the output lock;
  // with partLines, an event line with an item's long text comes in parts,
  // one call after another under that lock (see WriteEventLine), so that it
  // is never held whole. The table starts with the core and the memory methods.
  AppServer(std::shared_ptr<Agent> agent, Writer out, bool partLines = false);
  ~AppServer();

  // Adds a method to the table, in place of one of the same name.
  void Add(Method m);
  // The method of that exact name, or null.
  const Method* Find(std::string_view name) const;

  // Longest accepted request line, its line feed included.
  size_t max_line = 4u << 20;

  // Reads requests from fd until it ends. A line longer than max_line is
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
  void addCore();
  void write(const Json& value);
  void writeLine(std::string line);
  // rawID: the request's id as written, or "null".
  void writeError(const std::string& rawID, const std::string& code);
  void subscribe(const Ctx& ctx, const std::string& turnID, int64_t since);
  void writeEvent(const Event& e);
  void endSubscription(uint64_t id);

  std::shared_ptr<Agent> agent_;
  Writer out_;
  bool part_lines_ = false;
  std::mutex mu_;  // output lock
  std::vector<Method> methods_;

  // The last event line, shared by the followers of one turn.
  EventEncoding lines_;

  // Subscriptions by id, with their registration on the cancellation of the
  // context they were made under. Handles are destroyed outside subs_mu_.
  struct Sub {
    SubscriptionPtr handle;
    Ctx ctx;
    uint64_t reg = 0;
  };
  struct SubState;
  std::mutex subs_mu_;
  uint64_t next_sub_ = 1;
  bool closed_ = false;
  std::map<uint64_t, Sub> subs_;  // last: dropped first
};

// A writer that writes lines, or the parts of one, to a file descriptor.
AppServer::Writer FdWriter(int fd);

// An event as its notification line ({"method":"event","params":...}), with
// its line feed. An item's long text (a streamed answer) is written straight
// into the line instead of being copied into a JSON tree first.
std::string EventLine(const Event& e);
// The same line handed to put in parts: an item's long text is escaped about
// `part` bytes at a time into one buffer, each part handed over as it is
// made; other lines come whole. The parts spell EventLine(e).
void WriteEventLine(const Event& e, size_t part, const std::function<void(std::string_view)>& put);

}  // namespace pelmora::agent
