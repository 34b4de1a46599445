// A fake chat-completions service on 127.0.0.1 for tests of the model client
// and of whole engine turns.
//
//   testing::FakeChat chat;
//   chat.Push(testing::ChatScript().Reasoning("let me look").Text("Hello").Usage(1000, 20));
//   chat.Push(testing::ChatScript()
//                 .CallDelta(1, "call_b", "read_file", "{\"path\":")   // deltas in any order and split
//                 .CallDelta(0, "call_a", "shell", "{\"command\":\"ls\"}")
//                 .CallDelta(1, "", "", "\"a.txt\"}"));
//   chat.Push(testing::ChatScript::Status(400, "{\"error\":{\"message\":\"maximum context length exceeded\"}}"));
//   chat.Push(testing::ChatScript().Text("thinking...").Stall());     // holds the stream open
//   chat.PushCompletion(testing::ChatScript::Completion("A short title"));
//   cfg.BaseURL = chat.URL();                                          // deepseek::Config
//
// Streamed requests ("stream": true) take the next script pushed with Push,
// others the next one pushed with PushCompletion; a request with no script
// left gets status 500 (or the default completion, when one is set). A script
// marked with When is taken only by a request whose last message contains
// the text (for turns that run side by side, such as sub-agents). Every
// request is recorded with its headers and body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/records.h"
#include "base/context.h"
#include "base/json.h"
#include "testing/http_server.h"

namespace pelmora::testing {

// One scripted answer. For a stream, each builder call adds one step, sent
// and flushed in order as one "data:" line; the stream ends with
// "data: [DONE]" unless NoDone was called.
class ChatScript {
 public:
  ChatScript& Reasoning(const std::string& text);
  ChatScript& Text(const std::string& text);
  // One tool-call delta; an empty id or name is left out of the delta.
  ChatScript& CallDelta(int index, const std::string& id, const std::string& name, const std::string& args);
  // A whole tool call in one delta.
  ChatScript& Call(int index, const std::string& id, const std::string& name, const base::Json& args);
  // A hosted-tool event (the choice's "server_tool_event") as given.
  ChatScript& ServerEvent(const base::Json& event);
  // A hosted web search: "call_started", then "call_completed" with the results.
  ChatScript& Search(const std::string& id, const std::string& query, const std::vector<agent::SearchResult>& results,
                     bool failed = false);
  ChatScript& StepDone();
  // The provider's record of its hosted calls (the delta's "server_tool_calls").
  ChatScript& ServerRecord(const base::Json& record);
  // A usage line; miss < 0 means prompt - hit.
  ChatScript& Usage(int64_t prompt, int64_t completion, int64_t hit = 0, int64_t miss = -1, int64_t reasoning = 0);
  // An error reported inside the stream ({"error":{"message":...}}).
  ChatScript& StreamError(const std::string& message);
  // A data line with this payload, as is.
  ChatScript& Data(const std::string& payload);
  // Bytes written to the body as they are (comments, event lines, partial lines).
  ChatScript& Raw(const std::string& bytes);
  ChatScript& Pause(std::chrono::milliseconds d);
  // Holds the stream here until the client goes away or FakeChat::Release.
  ChatScript& Stall();
  // Resets the connection here.
  ChatScript& Cut();
  // End the body without "data: [DONE]".
  ChatScript& NoDone();
  // The "model" member of the following lines (default "deepseek-flash").
  ChatScript& Model(const std::string& model);
  // Only for a request whose last message's text contains needle.
  ChatScript& When(const std::string& needle);

  // A reply with this status and body instead of a stream.
  static ChatScript Status(int status, const std::string& body);
  // A non-streamed completion answer.
  static ChatScript Completion(const std::string& text, int64_t prompt = 10, int64_t completion = 5);
  // No answer at all: the request is held without a status line until the
  // client goes away or FakeChat::Release.
  static ChatScript Hang();
  // A non-streamed answer with this exact body (status 200).
  static ChatScript CompletionBody(const std::string& body);

 private:
  friend class FakeChat;
  enum class Kind { Line, Raw, Pause, Stall, Cut };
  struct Step {
    Kind kind;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };
  ChatScript& delta(const base::Json& delta);
  ChatScript& line(base::Json payload);
  std::vector<Step> steps_;
  std::string model_ = "deepseek-flash";
  bool done_ = true;
  int status_ = 200;
  std::string body_;    // status reply or non-streamed body
  bool whole_ = false;  // body_ is the whole reply
  bool hang_ = false;
  std::string when_;
};

struct ChatRequest {
  HeaderList headers;
  std::string body;  // exactly as received
  base::Json json;   // the body parsed (null when it is no JSON)
  bool streamed = false;
  std::string Header(std::string_view name) const;
  // The text of the last message ("" when there is none).
  std::string LastText() const;
};

class FakeChat {
 public:
  FakeChat();
  ~FakeChat();
  // The base URL for the client's configuration.
  std::string URL() const { return srv_.URL(); }
  void Push(ChatScript s);
  void PushCompletion(ChatScript s);
  // Answers unscripted non-streamed requests with this text.
  void SetDefaultCompletion(const std::string& text);
  // Answers unscripted streamed requests with this script.
  void SetDefaultStream(ChatScript s);
  // Ends every stall, now and later.
  void Release();
  // Every request to /chat/completions, in arrival order.
  std::vector<ChatRequest> Requests() const;
  // Waits until at least n requests arrived; false on timeout.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Scripts not yet used.
  size_t Pending() const;

 private:
  void serve(const ServerRequest& r, ResponseWriter& w);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<ChatScript> streams_, completions_;
  std::string default_completion_;
  bool has_default_ = false;
  std::optional<ChatScript> default_stream_;
  std::vector<ChatRequest> requests_;
  base::SignalPtr release_ = base::NewSignal();
  HttpServer srv_;  // last: stopped first
};

}  // namespace pelmora::testing
