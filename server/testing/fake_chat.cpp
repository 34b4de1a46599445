/*
 * Serves scripted answers to POST /chat/completions for tests of chat clients. A ChatScript is
 * built by chained calls that append steps (SSE data lines, raw bytes, pauses, stalls, abrupt
 * cuts) or by factories that make a whole reply or a hang. FakeChat keeps one queue for streamed
 * and one for plain requests, chosen by the request's stream flag; each request is recorded, then
 * answered by the first queued script whose When needle is empty or found in the last message's
 * text, else by a default. Release frees every stall and hang, and the destructor calls it before
 * closing the server.
 */
#include "testing/fake_chat.h"

#include <algorithm>
#include <thread>

#include "base/text.h"

namespace pelmora::testing {

using base::Json;

// Frames one Server-Sent Events record: "data: ", the encoded JSON, then the blank line that ends
// a record.
ChatScript& ChatScript::line(Json payload) {
  steps_.push_back({Kind::Line, "data: " + base::Encode(payload) + "\n\n"});
  return *this;
}

// Wraps a delta as the single choice at index 0 of a chunk with a fixed id; model_ is read now, so
// Model must be called before the lines it should mark.
ChatScript& ChatScript::delta(const Json& delta) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = delta;
  Json p = Json::object();
  p["id"] = "chatcmpl-fake";
  p["model"] = model_;
  p["choices"] = Json::array({choice});
  return line(std::move(p));
}

ChatScript& ChatScript::Reasoning(const std::string& text) { return delta(Json{{"reasoning_content", text}}); }
ChatScript& ChatScript::Text(const std::string& text) { return delta(Json{{"content", text}}); }

// Arguments may be split over several chunks for one index: the first passes id and name, which
// add id, type and name, and later pieces pass them empty so they carry only more argument text.
ChatScript& ChatScript::CallDelta(int index, const std::string& id, const std::string& name, const std::string& args) {
  Json tc = Json::object();
  tc["index"] = index;
  if (!id.empty()) {
    tc["id"] = id;
    tc["type"] = "function";
  }
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  fn["arguments"] = args;
  tc["function"] = std::move(fn);
  return delta(Json{{"tool_calls", Json::array({tc})}});
}

// The whole argument object encoded in one piece.
ChatScript& ChatScript::Call(int index, const std::string& id, const std::string& name, const Json& args) {
  return CallDelta(index, id, name, base::Encode(args));
}

// Server tool events ride beside an empty delta and carry no id field, unlike delta chunks.
ChatScript& ChatScript::ServerEvent(const Json& event) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = Json::object();
  choice["server_tool_event"] = event;
  Json p = Json::object();
  p["model"] = model_;
  p["choices"] = Json::array({choice});
  return line(std::move(p));
}

// Emits two events, call_started with the single query, then call_completed with the sources and a
// completed or failed status; empty title, site name and icon become JSON null, and page is always
// null.
ChatScript& ChatScript::Search(const std::string& id, const std::string& query,
                               const std::vector<agent::SearchResult>& results, bool failed) {
  Json action = Json::object();
  action["type"] = "search";
  action["queries"] = Json::array({query});
  Json started = Json::object();
  started["type"] = "call_started";
  started["call"] = Json{{"id", id}, {"status", "in_progress"}, {"action", action}};
  ServerEvent(started);
  Json sources = Json::array();
  for (const auto& r : results) {
    Json s = Json::object();
    s["title"] = r.title.empty() ? Json() : Json(r.title);
    s["url"] = r.url;
    s["snippet"] = r.snippet;
    s["site_name"] = r.site_name.empty() ? Json() : Json(r.site_name);
    s["site_icon"] = r.site_icon.empty() ? Json() : Json(r.site_icon);
    sources.push_back(std::move(s));
  }
  Json call = Json::object();
  call["id"] = id;
  call["status"] = failed ? "failed" : "completed";
  call["action"] = action;
  call["sources"] = std::move(sources);
  call["page"] = nullptr;
  Json completed = Json::object();
  completed["type"] = "call_completed";
  completed["call"] = std::move(call);
  return ServerEvent(completed);
}

ChatScript& ChatScript::StepDone() { return ServerEvent(Json{{"type", "step_reasoning_done"}}); }

// A server tool record is sent inside a delta, unlike the events of ServerEvent.
ChatScript& ChatScript::ServerRecord(const Json& record) { return delta(Json{{"server_tool_calls", record}}); }

// A usage-only chunk with an empty choices list; total is prompt plus completion, and a negative
// miss is derived as prompt minus hit, so prompt 100 and hit 30 give 70.
ChatScript& ChatScript::Usage(int64_t prompt, int64_t completion, int64_t hit, int64_t miss, int64_t reasoning) {
  Json u = Json::object();
  u["prompt_tokens"] = prompt;
  u["completion_tokens"] = completion;
  u["total_tokens"] = prompt + completion;
  u["prompt_cache_hit_tokens"] = hit;
  u["prompt_cache_miss_tokens"] = miss < 0 ? prompt - hit : miss;
  u["completion_tokens_details"] = Json{{"reasoning_tokens", reasoning}};
  Json p = Json::object();
  p["id"] = "chatcmpl-fake";
  p["model"] = model_;
  p["choices"] = Json::array();
  p["usage"] = std::move(u);
  return line(std::move(p));
}

// An error object in place of a chunk, still framed as a data line.
ChatScript& ChatScript::StreamError(const std::string& message) {
  return line(Json{{"error", Json{{"message", message}, {"type", "fake_error"}}}});
}

// The payload is framed but not encoded, so malformed JSON can be sent; Raw below adds bytes with
// no framing at all.
ChatScript& ChatScript::Data(const std::string& payload) {
  steps_.push_back({Kind::Line, "data: " + payload + "\n\n"});
  return *this;
}

ChatScript& ChatScript::Raw(const std::string& bytes) {
  steps_.push_back({Kind::Raw, bytes});
  return *this;
}

// The pause sleeps on the serving thread between writes.
ChatScript& ChatScript::Pause(std::chrono::milliseconds d) {
  steps_.push_back({Kind::Pause, "", d});
  return *this;
}

// The stream holds here until Release fires.
ChatScript& ChatScript::Stall() {
  steps_.push_back({Kind::Stall, ""});
  return *this;
}

// Closes the connection without ending the response; serve returns there, so later steps never
// run.
ChatScript& ChatScript::Cut() {
  steps_.push_back({Kind::Cut, ""});
  return *this;
}

// Clears done_, so serve leaves out the closing [DONE] record.
ChatScript& ChatScript::NoDone() {
  done_ = false;
  return *this;
}

ChatScript& ChatScript::Model(const std::string& model) {
  model_ = model;
  return *this;
}

// A whole reply: serve sends this status and body as one response and runs no steps.
ChatScript ChatScript::Status(int status, const std::string& body) {
  ChatScript s;
  s.status_ = status;
  s.body_ = body;
  s.whole_ = true;
  return s;
}

// A plain completion whose usage counts every prompt token as a cache miss; its model name is
// fixed rather than taken from Model.
ChatScript ChatScript::Completion(const std::string& text, int64_t prompt, int64_t completion) {
  Json msg = Json::object();
  msg["role"] = "assistant";
  msg["content"] = text;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(msg);
  choice["finish_reason"] = "stop";
  Json u = Json::object();
  u["prompt_tokens"] = prompt;
  u["completion_tokens"] = completion;
  u["prompt_cache_hit_tokens"] = 0;
  u["prompt_cache_miss_tokens"] = prompt;
  Json b = Json::object();
  b["id"] = "chatcmpl-fake";
  b["model"] = "deepseek-flash";
  b["choices"] = Json::array({choice});
  b["usage"] = std::move(u);
  return CompletionBody(base::Encode(b));
}

// serve stalls before writing any header until Release fires.
ChatScript ChatScript::Hang() {
  ChatScript s;
  s.hang_ = true;
  return s;
}

ChatScript ChatScript::CompletionBody(const std::string& body) { return Status(200, body); }

// Restricts the script to requests whose last message text contains needle; an empty needle
// matches any request.
ChatScript& ChatScript::When(const std::string& needle) {
  when_ = needle;
  return *this;
}

// A string content is returned as is; an array's object parts give their text fields joined with
// no separator; anything else, including missing or empty messages, gives an empty string.
std::string ChatRequest::LastText() const {
  if (!json.is_object()) return {};
  auto msgs = json.find("messages");
  if (msgs == json.end() || !msgs->is_array() || msgs->empty()) return {};
  const Json& last = msgs->back();
  if (!last.is_object()) return {};
  auto c = last.find("content");
  if (c == last.end()) return {};
  if (c->is_string()) return c->get<std::string>();
  std::string out;
  if (c->is_array())
    for (const auto& part : *c)
      if (part.is_object())
        if (auto t = part.find("text"); t != part.end() && t->is_string()) out += t->get<std::string>();
  return out;
}

// Names compare without ASCII case; the first match wins, and an absent header reads as empty.
std::string ChatRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

FakeChat::FakeChat() {
  srv_.Handle("POST", "/chat/completions", [this](const ServerRequest& r, ResponseWriter& w) { serve(r, w); });
}

// Release comes first, so handlers held in a stall or hang are let go before the server closes.
FakeChat::~FakeChat() {
  Release();
  srv_.Close();
}

void FakeChat::Push(ChatScript s) {
  std::lock_guard g(mu_);
  streams_.push_back(std::move(s));
}

void FakeChat::PushCompletion(ChatScript s) {
  std::lock_guard g(mu_);
  completions_.push_back(std::move(s));
}

void FakeChat::SetDefaultCompletion(const std::string& text) {
  std::lock_guard g(mu_);
  default_completion_ = text;
  has_default_ = true;
}

void FakeChat::SetDefaultStream(ChatScript s) {
  std::lock_guard g(mu_);
  default_stream_ = std::move(s);
}

void FakeChat::Release() { release_->Fire(); }

std::vector<ChatRequest> FakeChat::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

// cv_ is notified after each request serve records; true once at least n have arrived, false when
// the timeout passes first.
bool FakeChat::WaitRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

// Counts only queued scripts; the defaults are not included.
size_t FakeChat::Pending() const {
  std::lock_guard g(mu_);
  return streams_.size() + completions_.size();
}

void FakeChat::serve(const ServerRequest& r, ResponseWriter& w) {
  ChatRequest rec;
  rec.headers = r.headers;
  rec.body = r.body;
  // A body that fails to parse leaves json empty, so streamed stays false and the plain queue
  // answers it.
  if (auto p = base::Parse(r.body); p.ok()) rec.json = std::move(p.value);
  if (rec.json.is_object())
    if (auto it = rec.json.find("stream"); it != rec.json.end() && it->is_boolean()) rec.streamed = it->get<bool>();
  std::optional<ChatScript> script;
  {
    std::lock_guard g(mu_);
    requests_.push_back(rec);
    // Scripts are tried in push order and the first match is removed, so a later script can be
    // taken ahead of an earlier one whose needle is not found.
    auto& q = rec.streamed ? streams_ : completions_;
    std::string last = rec.LastText();
    auto it = std::find_if(q.begin(), q.end(), [&](const ChatScript& s) {
      return s.when_.empty() || last.find(s.when_) != std::string::npos;
    });
    if (it != q.end()) {
      script = std::move(*it);
      q.erase(it);
    } else if (!rec.streamed && has_default_) {
      script = ChatScript::Completion(default_completion_);
    } else if (rec.streamed && default_stream_) {
      script = *default_stream_;
    }
  }
  // Notified after the lock is released, so a WaitRequests woken here finds the new request
  // recorded.
  cv_.notify_all();
  if (!script) {
    // No queued script and no default for this kind of request answers 500 with an error body.
    w.Send(500, "{\"error\":{\"message\":\"fake chat: no scripted answer\"}}");
    return;
  }
  if (script->hang_) {
    w.Stall(release_);
    return;
  }
  if (script->whole_) {
    w.Send(script->status_, script->body_);
    return;
  }
  // A streamed script always opens with 200 and event-stream headers; errors inside the stream
  // come only from steps such as StreamError.
  w.WriteHead(200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
  for (const auto& st : script->steps_) {
    switch (st.kind) {
      case ChatScript::Kind::Line:
      case ChatScript::Kind::Raw:
        // A failed write means the client has gone, so the rest of the script is dropped.
        if (!w.Write(st.bytes)) return;
        break;
      case ChatScript::Kind::Pause: std::this_thread::sleep_for(st.pause); break;
      case ChatScript::Kind::Stall:
        // Once Release has fired, a stall passes straight through, so later streams run to their
        // end.
        if (!release_->Fired() && !w.Stall(release_)) return;  // the client went away
        break;
      case ChatScript::Kind::Cut: w.CloseAbruptly(); return;
    }
  }
  // The closing [DONE] record, left out after NoDone.
  if (script->done_) w.Write("data: [DONE]\n\n");
}

}  // namespace pelmora::testing
