/*
 * A streaming client for a chat-completions service. Model::Stream builds a request from messages
 * and tool specs and sends it through post. The streamed body goes to a StreamState, which splits
 * it into lines, shape-checks each "data:" payload and hands reasoning, text and hosted-tool
 * chunks to the callback as they arrive. Tool-call pieces are gathered by index and delivered only
 * at finish, after the hosted-tool record and before usage. post supplies the credential, retries
 * once on 401 with a renewed token and turns statuses into errors; Complete uses it for a short
 * answer that is not streamed.
 */
#include "agent/deepseek/deepseek.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "agent/counts.h"
#include "base/env.h"
#include "base/text.h"

namespace pelmora::deepseek {

using agent::Chunk;
using agent::ErrModel;
using base::Error;
using base::Json;
using base::JsonReader;

// New uses this when the configured base URL is empty, including after its trailing slashes are
// removed.
const char* const kDefaultBaseURL = "https://api.deepseek.com";
// Stream returns this, joined with ErrModel, when the stream client reports its idle timeout.
const Error errIdleTimeout = base::NewError("stream idle timeout");

namespace {

// 8 << 20 is 8 MiB. feed stops with errLineTooLong when a line, not counting its line feed, grows
// past this.
constexpr size_t kMaxLine = 8 << 20;
// Only the first 512 bytes of a non-200 body are kept for the error text; reading stops once that
// many are held.
constexpr size_t kErrorExcerpt = 512;

// The chat service's own words that this client uses in more than one place.
constexpr const char* kFunction = "function";         // the type of a tool call and of an offered tool
// The two hosted-tool event types that chunk turns into a ServerCall. "step_reasoning_done" is
// handled on its own.
constexpr const char* kCallStarted = "call_started";  // hosted-tool events
constexpr const char* kCallCompleted = "call_completed";

// Ends a transfer on purpose (end of stream, error line, excerpt complete).
const Error errStop = base::NewError("stop reading");
const Error errLineTooLong = base::NewError("stream line longer than 8 MiB");

// The error text is ErrModel's text, then ": ", then the detail.
Error modelErr(const std::string& detail) { return base::WrapText(ErrModel, ErrModel->text + ": " + detail); }
// A credential that could not be had; a sign-in that is over is told apart.
Error tokenErr(const Error& err) {
  // Joined with both ErrModel and ErrSignedOut, so callers can test for either.
  if (base::CodeOf(err) == "signed_out")
    return base::Join(ErrModel, agent::ErrSignedOut, ErrModel->text + ": " + base::Text(err));
  return modelErr(base::Text(err));
}

// index is the call's position within its message. Raw argument text is sent when present, else
// the encoded args; null args go out as "{}".
Json wireCall(size_t index, const agent::ToolCall& c) {
  Json j = Json::object();
  j["index"] = static_cast<int64_t>(index);
  if (!c.id.empty()) j["id"] = c.id;
  j["type"] = kFunction;
  Json fn = Json::object();
  if (!c.name.empty()) fn["name"] = c.name;
  fn["arguments"] = !c.args_text.empty() ? c.args_text : c.args.is_null() ? std::string("{}") : base::Encode(c.args);
  j[kFunction] = std::move(fn);
  return j;
}

// Counts as the service reports them; all zero when no usage is read.
struct WireUsage {
  int64_t prompt = 0, completion = 0, hit = 0, miss = 0, reasoning = 0;
};

// False when any member read here, including the nested reasoning count, has the wrong type.
bool readUsage(const Json& j, WireUsage& u) {
  JsonReader r(j);
  r.Int("prompt_tokens", u.prompt)
      .Int("completion_tokens", u.completion)
      .Int("prompt_cache_hit_tokens", u.hit)
      .Int("prompt_cache_miss_tokens", u.miss);
  // A null details member counts as absent.
  if (const Json* d = base::Member(j, "completion_tokens_details"); d && !d->is_null()) {
    JsonReader rd(*d);
    rd.Int("reasoning_tokens", u.reasoning);
    if (rd.err()) return false;
  }
  return !r.err();
}

// Whether every count of a usage can be taken: one outside 0..2^53 makes the
// whole report count as none (the call is then estimated).
bool usable(const WireUsage& u) {
  for (int64_t n : {u.prompt, u.completion, u.hit, u.miss, u.reasoning})
    if (!agent::ReportableCount(n)) return false;
  return true;
}

// The counts are already within 0..2^53 when this is called, so hit + miss cannot overflow. When
// hit and miss do not add up to the prompt, the miss is derived and floored at 0. For example,
// prompt 100, hit 30, miss 50 gives a miss of 70; prompt 20, hit 30 gives 0.
agent::CallUsage call(const WireUsage& u, const std::string& model) {
  agent::CallUsage c;
  c.model = model;
  c.cache_hit = u.hit;
  if (u.hit + u.miss == u.prompt) {
    c.cache_miss = u.miss;
  } else {
    c.cache_miss = u.prompt - u.hit;
    if (c.cache_miss < 0) c.cache_miss = 0;
  }
  c.output = u.completion;
  c.reasoning = u.reasoning;
  return c;
}

// Text of an optional member: empty when absent or null.
std::string deref(const Json& j, const char* key) {
  // A member that is present but not a string also gives empty text.
  const Json* m = base::Member(j, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// A hosted-tool event as a chunk; false when it carries nothing to deliver.
bool chunk(const Json& ev, Chunk& out) {
  if (!ev.is_object()) return false;
  std::string type = deref(ev, "type");
  if (type == "step_reasoning_done") {
    out.step_done = true;
    return true;
  }
  if (type != kCallStarted && type != kCallCompleted) return false;
  const Json* c = base::Member(ev, "call");
  if (!c || !c->is_object()) return false;
  agent::ServerCall sc;
  sc.id = deref(*c, "id");
  if (sc.id.empty()) return false;
  const Json* action = base::Member(*c, "action");
  // With no action object, the lookups below run on an empty object and each gives empty text.
  Json noAction = Json::object();
  const Json& a = action && action->is_object() ? *action : noAction;
  sc.action = deref(a, "type");
  sc.url = deref(a, "url");
  std::vector<std::string> queries;
  if (const Json* q = base::Member(a, "queries"); q && q->is_array())
    for (const auto& e : *q)
      if (e.is_string()) queries.push_back(e.get<std::string>());
  // Several queries are joined, so ["a","b"] gives "a / b". With none, the action's pattern is
  // used.
  sc.query = queries.empty() ? deref(a, "pattern") : base::JoinStrings(queries, " / ");
  sc.done = type == kCallCompleted;
  if (sc.done) {
    // Any status other than "completed", including a missing one, marks the call failed.
    sc.failed = deref(*c, "status") != "completed";
    if (const Json* src = base::Member(*c, "sources"); src && src->is_array())
      for (const auto& s : *src) {
        if (!s.is_object()) continue;
        agent::SearchResult r;
        r.url = deref(s, "url");
        r.title = deref(s, "title");
        // A source without a title shows its URL instead.
        if (r.title.empty()) r.title = r.url;
        r.snippet = deref(s, "snippet");
        r.site_name = deref(s, "site_name");
        r.site_icon = deref(s, "site_icon");
        sc.results.push_back(std::move(r));
      }
    if (const Json* page = base::Member(*c, "page"); page && page->is_object()) {
      // The page's URL replaces the action's URL only when it is non-empty.
      if (std::string u = deref(*page, "url"); !u.empty()) sc.url = u;
      sc.title = deref(*page, "title");
    }
  }
  out.server = std::move(sc);
  return true;
}

// Shape checks: a stream line whose members have the wrong types does not
// decode and is skipped as a whole.
bool isStr(const Json* m) { return !m || m->is_null() || m->is_string(); }
// Absent or null passes. Otherwise the value must be one that AsInt64 accepts.
bool isInt(const Json* m) {
  int64_t v;
  return !m || m->is_null() || base::AsInt64(*m, &v);
}
bool isObj(const Json* m) { return !m || m->is_null() || m->is_object(); }
bool isArr(const Json* m) { return !m || m->is_null() || m->is_array(); }

// Absent or null events are valid. An object is checked member by member through call, action,
// queries, sources and page, covering each member that chunk reads.
bool validEvent(const Json* ev) {
  if (!isObj(ev)) return false;
  if (!ev || ev->is_null()) return true;
  if (!isStr(base::Member(*ev, "type"))) return false;
  const Json* c = base::Member(*ev, "call");
  if (!isObj(c)) return false;
  if (!c || c->is_null()) return true;
  if (!isStr(base::Member(*c, "id")) || !isStr(base::Member(*c, "status"))) return false;
  const Json* a = base::Member(*c, "action");
  if (!isObj(a)) return false;
  if (a && a->is_object()) {
    for (const char* k : {"type", "url", "pattern"})
      if (!isStr(base::Member(*a, k))) return false;
    const Json* q = base::Member(*a, "queries");
    if (!isArr(q)) return false;
    if (q && q->is_array())
      for (const auto& e : *q)
        if (!e.is_string() && !e.is_null()) return false;
  }
  const Json* src = base::Member(*c, "sources");
  if (!isArr(src)) return false;
  if (src && src->is_array())
    for (const auto& e : *src) {
      if (!isObj(&e)) return false;
      for (const char* k : {"title", "url", "snippet", "site_name", "site_icon"})
        if (!isStr(base::Member(e, k))) return false;
    }
  const Json* page = base::Member(*c, "page");
  if (!isObj(page)) return false;
  return !page || page->is_null() || (isStr(base::Member(*page, "url")) && isStr(base::Member(*page, "title")));
}

// One wrongly typed member fails the whole line, and payload then skips it without an error. Usage
// counts go through readUsage, so a wrong type drops the line, while an out-of-range count later
// drops only the usage.
bool validPayload(const Json& j) {
  if (!isStr(base::Member(j, "model"))) return false;
  const Json* e = base::Member(j, "error");
  if (!isObj(e) || (e && e->is_object() && !isStr(base::Member(*e, "message")))) return false;
  const Json* u = base::Member(j, "usage");
  if (!isObj(u)) return false;
  if (u && u->is_object()) {
    WireUsage wu;
    if (!readUsage(*u, wu)) return false;
  }
  const Json* choices = base::Member(j, "choices");
  if (!isArr(choices)) return false;
  if (!choices || choices->is_null()) return true;
  for (const auto& ch : *choices) {
    if (!isObj(&ch)) return false;
    if (!validEvent(base::Member(ch, "server_tool_event"))) return false;
    const Json* d = base::Member(ch, "delta");
    if (!isObj(d)) return false;
    if (!d || d->is_null()) continue;
    if (!isStr(base::Member(*d, "content")) || !isStr(base::Member(*d, "reasoning_content"))) return false;
    const Json* tcs = base::Member(*d, "tool_calls");
    if (!isArr(tcs)) return false;
    if (tcs && tcs->is_array())
      for (const auto& tc : *tcs) {
        if (!isObj(&tc)) return false;
        // A null entry passes isObj and is skipped.
        if (!tc.is_object()) continue;
        if (!isInt(base::Member(tc, "index")) || !isStr(base::Member(tc, "id")) || !isStr(base::Member(tc, "type")))
          return false;
        const Json* fn = base::Member(tc, "function");
        if (!isObj(fn)) return false;
        if (fn && fn->is_object() && (!isStr(base::Member(*fn, "name")) || !isStr(base::Member(*fn, "arguments"))))
          return false;
      }
  }
  return true;
}

// One tool call gathered from its deltas.
struct Gathered {
  std::string id, name, args;
};

// The state of one streamed answer.
struct StreamState {
  // Points at Stream's callback, so it is valid only while Stream runs.
  const agent::ChunkFn* on_chunk = nullptr;
  std::string model;  // the configured model, names the usage when a line does not
  std::string buf;    // bytes after the last complete line
  bool done = false;  // "[DONE]" seen
  Error stream_err;   // an error reported in the stream
  Error cb_err;       // the callback's error
  // The last usable report wins. A line without usable counts leaves the earlier one in place.
  std::optional<agent::CallUsage> usage;
  // The latest non-null server_tool_calls from any delta. finish delivers it once.
  Json record;  // the hosted-tool record
  // Keyed by the wire index. Being a std::map, finish delivers the calls in ascending index order.
  std::map<int64_t, Gathered> calls;

  // Keeping the callback's error lets Stream return it ahead of stream and transport errors.
  Error deliver(const Chunk& c) {
    if (Error e = (*on_chunk)(c)) {
      cb_err = e;
      return e;
    }
    return nullptr;
  }

  // Handles one payload; returns an error to stop reading.
  Error payload(std::string_view data) {
    auto parsed = base::Parse(data);
    // A payload that does not parse or has the wrong shape is ignored, and reading goes on.
    if (!parsed.ok() || !parsed.value.is_object() || !validPayload(parsed.value)) return nullptr;
    const Json& j = parsed.value;
    // An error member ends the stream: stream_err is kept, and errStop stops the transfer.
    if (const Json* e = base::Member(j, "error"); e && !e->is_null()) {
      std::string msg = e->is_object() ? deref(*e, "message") : std::string();
      stream_err = modelErr(msg);
      return errStop;
    }
    std::string lineModel;
    JsonReader(j).Str("model", lineModel);
    if (const Json* u = base::Member(j, "usage"); u && !u->is_null()) {
      WireUsage wu;
      // The usage is named by the line's own model when it gives one, else by the configured
      // model.
      if (readUsage(*u, wu) && usable(wu)) usage = call(wu, lineModel.empty() ? model : lineModel);
    }
    const Json* choices = base::Member(j, "choices");
    if (!choices || !choices->is_array()) return nullptr;
    for (const auto& ch : *choices) {
      if (!ch.is_object()) continue;
      // A choice's hosted-tool event is delivered before its delta's reasoning and text.
      if (const Json* ev = base::Member(ch, "server_tool_event"); ev && !ev->is_null()) {
        Chunk c;
        if (chunk(*ev, c))
          if (Error e = deliver(c)) return e;
      }
      const Json* delta = base::Member(ch, "delta");
      if (!delta || !delta->is_object()) continue;
      if (const Json* rec = base::Member(*delta, "server_tool_calls"); rec && !rec->is_null()) record = *rec;
      std::string reasoning = deref(*delta, "reasoning_content");
      if (!reasoning.empty()) {
        Chunk c;
        c.reasoning = std::move(reasoning);
        if (Error e = deliver(c)) return e;
      }
      std::string content = deref(*delta, "content");
      if (!content.empty()) {
        Chunk c;
        c.text = std::move(content);
        if (Error e = deliver(c)) return e;
      }
      if (const Json* tcs = base::Member(*delta, "tool_calls"); tcs && tcs->is_array())
        for (const auto& tc : *tcs) {
          if (!tc.is_object()) continue;
          // A missing index counts as 0, so such pieces merge into call 0.
          int64_t index = 0;
          JsonReader(tc).Int("index", index);
          Gathered& g = calls[index];
          // A non-empty id or name replaces the earlier one. Argument pieces are appended, so
          // "{\"a\":" then "1}" gives {"a":1}.
          if (std::string id = deref(tc, "id"); !id.empty()) g.id = id;
          if (const Json* fn = base::Member(tc, "function"); fn && fn->is_object()) {
            if (std::string name = deref(*fn, "name"); !name.empty()) g.name = name;
            g.args += deref(*fn, "arguments");
          }
        }
    }
    return nullptr;
  }

  Error line(std::string_view l) {
    // Lines ending in CR LF are accepted.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Lines without a "data:" prefix, blank ones included, are ignored.
    if (!l.starts_with("data:")) return nullptr;
    std::string data = base::TrimSpace(l.substr(5));
    // "[DONE]" only stops reading. Stream calls finish afterwards.
    if (data == "[DONE]") {
      done = true;
      return errStop;
    }
    return payload(data);
  }

  // Feeds received bytes; returns an error to stop reading.
  Error feed(std::string_view piece) {
    // Only the new bytes are searched for line feeds: a long line arriving
    // in many pieces is not scanned again from its start each time.
    size_t from = buf.size();
    buf.append(piece);
    size_t start = 0;
    for (;;) {
      // start skips lines already handled in this call. from skips bytes that earlier calls
      // searched and found no line feed in.
      size_t nl = buf.find('\n', std::max(start, from));
      if (nl == std::string::npos) break;
      if (nl - start > kMaxLine) return errLineTooLong;
      Error e = line(std::string_view(buf).substr(start, nl - start));
      start = nl + 1;
      // The bytes up to and including this line are dropped, so buf holds only what was not read.
      if (e) {
        buf.erase(0, start);
        return e;
      }
    }
    buf.erase(0, start);
    // A partial line already past 8 MiB is refused before its line feed arrives.
    if (buf.size() > kMaxLine) return errLineTooLong;
    return nullptr;
  }

  // The end of a clean stream: record, calls in index order, usage.
  Error finish() {
    if (!record.is_null()) {
      Chunk c;
      c.server_record = record;
      if (Error e = deliver(c)) return e;
    }
    for (auto& [index, g] : calls) {
      agent::ToolCall tc;
      tc.id = g.id;
      tc.name = g.name;
      std::string args = base::TrimSpace(g.args);
      // Empty or blank arguments count as a failed parse. A failed parse yields {} with text "{}";
      // a good one keeps the untrimmed text.
      auto parsed = args.empty() ? base::Result<Json>(base::NewError("empty")) : base::Parse(args);
      tc.args = parsed.ok() ? std::move(parsed.value) : Json::object();
      tc.args_text = parsed.ok() ? g.args : "{}";
      Chunk c;
      c.call = std::move(tc);
      if (Error e = deliver(c)) return e;
    }
    if (usage) {
      Chunk c;
      c.usage = usage;
      if (Error e = deliver(c)) return e;
    }
    return nullptr;
  }
};

}  // namespace

// Where the body of a successful response goes.
struct Model::Sink {
  // Called only while the current response's status is 200.
  std::function<Error(std::string_view)> body;
  bool ok = false;  // a status 200 arrived: post's result is then the body's outcome
};

// A user message with images becomes a list of parts: a text part first when there is text, then
// one image_url part per image. Every other message sends its text as plain content.
Json encode(const std::vector<agent::Message>& msgs) {
  Json out = Json::array();
  for (const auto& m : msgs) {
    Json w = Json::object();
    w["role"] = m.role;
    if (agent::IsWord(m.role, agent::Role::User) && !m.image_data.empty()) {
      Json parts = Json::array();
      if (!m.text.empty()) parts.push_back(Json{{"type", "text"}, {"text", m.text}});
      for (const auto& url : m.image_data) {
        Json p = Json::object();
        p["type"] = "image_url";
        p["image_url"] = Json{{"url", url}};
        parts.push_back(std::move(p));
      }
      w["content"] = std::move(parts);
    } else {
      w["content"] = m.text;
    }
    if (agent::IsWord(m.role, agent::Role::Assistant)) {
      if (!m.reasoning.empty()) w["reasoning_content"] = m.reasoning;
      if (!m.calls.empty()) {
        Json calls = Json::array();
        for (size_t i = 0; i < m.calls.size(); ++i) calls.push_back(wireCall(i, m.calls[i]));
        w["tool_calls"] = std::move(calls);
      }
    }
    if (agent::IsWord(m.role, agent::Role::Tool) && !m.call_id.empty()) w["tool_call_id"] = m.call_id;
    // An assistant's hosted-tool record is sent back with that message.
    if (agent::IsWord(m.role, agent::Role::Assistant) && !m.server.is_null()) w["server_tool_calls"] = m.server;
    out.push_back(std::move(w));
  }
  return out;
}

// client_ is built before the idle timeout is set. stream_ gets the idle timeout, applied per
// line.
Model::Model(Config cfg) : cfg_(std::move(cfg)) {
  base::HttpOptions o;
  o.header_timeout = cfg_.header_timeout;
  o.max_connection_age = std::chrono::seconds(90);
  client_ = std::make_unique<base::HttpClient>(o);
  o.idle_timeout = cfg_.idle_timeout;
  o.idle_per_line = true;  // a stream trickling bytes without line feeds is idle
  stream_ = std::make_unique<base::HttpClient>(o);
}

// Trailing slashes are removed so that base URL plus path has a single slash. The effort comes
// from the config, else the trimmed DEEPSEEK_EFFORT variable, else "low".
std::shared_ptr<Model> New(Config cfg) {
  while (!cfg.base_url.empty() && cfg.base_url.back() == '/') cfg.base_url.pop_back();
  if (cfg.base_url.empty()) cfg.base_url = kDefaultBaseURL;
  if (cfg.model.empty()) cfg.model = "deepseek-flash";
  if (cfg.effort.empty()) cfg.effort = base::TrimSpace(base::EnvValue("DEEPSEEK_EFFORT"));
  if (cfg.effort.empty()) cfg.effort = "low";
  return std::make_shared<Model>(std::move(cfg));
}

Error Model::post(const base::Ctx& ctx, base::HttpClient& client, const std::string& path, const Json& body,
                  Sink& sink) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = cfg_.base_url + path;
  // The credential never travels in the clear to an outside host.
  if (Error e = base::RequireSecureURL(req.url)) return modelErr("base URL " + e->text);
  req.body = base::Encode(body);
  std::string credential = cfg_.api_key;
  // When a token function is set, it supplies the credential in place of api_key, once per post.
  if (cfg_.token) {
    auto tok = cfg_.token(ctx);
    if (!tok.ok()) return tokenErr(tok.err);
    credential = tok.value;
  }

  int status = 0;
  std::string excerpt;
  base::Result<base::HttpResponse> r;
  for (int attempt = 0;; ++attempt) {
    // Headers are rebuilt on each attempt, so a retry carries only the renewed credential.
    req.headers = base::HttpHeaders();
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("Authorization", "Bearer " + credential);
    // Resetting status and excerpt keeps the first attempt's outcome out of the second.
    status = 0;
    excerpt.clear();
    r = client.Do(
        ctx, req,
        [&](const base::HttpResponse& head) -> Error {
          status = head.status;
          // Set from each response head. After a 401 it stays false until a 200 arrives.
          sink.ok = status == 200;
          return nullptr;
        },
        [&](std::string_view piece) -> Error {
          if (sink.ok) return sink.body(piece);
          // With 500 bytes held, a 100-byte piece adds 12, which reaches 512 and returns errStop.
          excerpt.append(piece.substr(0, kErrorExcerpt - excerpt.size()));
          return excerpt.size() >= kErrorExcerpt ? errStop : nullptr;
        });
    // The service refused a token it handed out (revoked before its expiry):
    // one renewal, one more try. Nothing of the refused answer was delivered.
    if (status != 401 || attempt > 0 || !cfg_.renew || ctx->IsDone()) break;
    auto tok = cfg_.renew(ctx, credential);
    if (!tok.ok()) return tokenErr(tok.err);
    credential = tok.value;
  }
  // Cancellation comes before any other error.
  if (r.err && ctx->IsDone()) return ctx->Err();
  // Status 0 means no response head arrived, so the transport error is wrapped.
  if (status == 0) return base::Join(ErrModel, r.err, ErrModel->text + ": " + base::Text(r.err));
  // Joined with ErrRateLimited so that callers can tell rate limiting apart.
  if (status == 429)
    return base::Join(ErrModel, agent::ErrRateLimited, ErrModel->text + ": status 429: " + base::TrimSpace(excerpt));
  if (status != 200) return modelErr("status " + std::to_string(status) + ": " + base::TrimSpace(excerpt));
  // After a 200, the result is the body's outcome: nil, errStop or a read error.
  return r.err;
}

Error Model::Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                    const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) {
  // Usage is requested inside the stream, and thinking is enabled at the configured effort.
  Json body = Json::object();
  body["model"] = cfg_.model;
  body["messages"] = encode(msgs);
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};
  body["thinking"] = Json{{"type", "enabled"}};
  body["reasoning_effort"] = cfg_.effort;
  Json tools = Json::array();
  // Hosted web tools, when enabled, are listed before the function tools.
  if (cfg_.web_tools) {
    tools.push_back(Json{{"type", "deepseek_web_search"}});
    tools.push_back(Json{{"type", "deepseek_read_url"}});
  }
  for (const auto& sp : specs) {
    Json fn = Json::object();
    fn["name"] = sp.name;
    fn["description"] = sp.description;
    fn["parameters"] = sp.schema;
    Json t = Json::object();
    t["type"] = kFunction;
    t[kFunction] = std::move(fn);
    tools.push_back(std::move(t));
  }
  // The tools member is left out when nothing is offered.
  if (!tools.empty()) body["tools"] = std::move(tools);

  StreamState st;
  st.on_chunk = &onChunk;
  st.model = cfg_.model;
  Sink sink;
  sink.body = [&st](std::string_view piece) { return st.feed(piece); };
  Error err = post(ctx, *stream_, "/chat/completions", body, sink);
  if (!sink.ok) return err;  // nothing was read: post's error as it is
  // Errors are checked in order: cancellation, the callback's error, the stream's error, then the
  // transport's.
  if (err && ctx->IsDone()) return ctx->Err();
  if (st.cb_err) return st.cb_err;
  if (st.stream_err) return st.stream_err;
  // errStop is a deliberate end. Any other error is a read failure, and an idle timeout is
  // reported as errIdleTimeout.
  if (err && err != errStop) {
    if (base::Is(err, base::ErrHttpIdleTimeout))
      return base::Join(ErrModel, errIdleTimeout,
                        ErrModel->text + ": read stream: " + base::ErrCanceled->text + " " + errIdleTimeout->text);
    return base::Join(ErrModel, err, ErrModel->text + ": read stream: " + base::Text(err) + " <nil>");
  }
  // This runs only when "[DONE]" was not seen.
  if (!st.done && !st.buf.empty()) {  // a last line without its line feed
    std::string last = std::move(st.buf);
    st.buf.clear();
    // errStop from the last line is a normal end. Any other error is returned.
    if (Error e = st.line(last); e && e != errStop) return e;
    if (st.cb_err) return st.cb_err;
    if (st.stream_err) return st.stream_err;
  }
  // Reached only when reading ended without a failure.
  return st.finish();
}

// A short answer without streaming: thinking is disabled and max_tokens is 40. Errors are carried
// in out.err, not returned separately.
agent::Completion Model::Complete(const base::Ctx& ctx, const std::string& prompt) {
  Json body = Json::object();
  body["model"] = cfg_.model;
  Json msg = Json::object();
  msg["role"] = agent::ToWire(agent::Role::User);
  msg["content"] = prompt;
  body["messages"] = Json::array({msg});
  body["thinking"] = Json{{"type", "disabled"}};
  body["max_tokens"] = 40;

  std::string raw;
  Sink sink;
  sink.body = [&raw](std::string_view piece) {
    raw.append(piece);
    return Error();
  };
  agent::Completion out;
  Error err = post(ctx, *client_, "/chat/completions", body, sink);
  if (err) {
    // An error after a 200 head is a failed body read, so it is wrapped with ErrModel.
    // Cancellation and errors from other statuses come back from post already shaped.
    if (sink.ok && !ctx->IsDone()) err = base::Join(ErrModel, err, ErrModel->text + ": " + base::Text(err));
    out.err = err;
    return out;
  }
  auto parsed = base::Parse(raw);
  if (!parsed.ok() || !parsed.value.is_object()) {
    out.err = modelErr(parsed.ok() ? "json: expected an object" : base::Text(parsed.err));
    return out;
  }
  const Json& j = parsed.value;
  std::string model;
  JsonReader(j).Str("model", model);
  WireUsage wu;
  // A wrongly typed usage is an error. Absent or null usage leaves every count at zero.
  if (const Json* u = base::Member(j, "usage"); u && !u->is_null() && !readUsage(*u, wu)) {
    out.err = modelErr("json: member usage has a wrong type");
    return out;
  }
  if (!usable(wu)) wu = WireUsage{};  // as if no usage was reported
  // Usage is set before choices are checked, so "no choices" still reports it. A wrongly shaped
  // choices list or message clears it.
  out.usage = call(wu, model.empty() ? cfg_.model : model);
  const Json* choices = base::Member(j, "choices");
  if (choices && !choices->is_null() && !choices->is_array()) {
    out.usage = {};
    out.err = modelErr("json: member choices must be a list");
    return out;
  }
  if (!choices || choices->empty()) {
    out.err = modelErr("no choices");
    return out;
  }
  // Only the first choice is read. With no message, the text stays empty and there is no error.
  const Json* message = base::Member((*choices)[0], "message");
  if (message) {
    std::string content;
    JsonReader rd(*message);
    rd.Str("content", content);
    if (rd.err()) {
      out.usage = {};
      out.err = modelErr(base::Text(rd.err()));
      return out;
    }
    out.text = std::move(content);
  }
  return out;
}

}  // namespace pelmora::deepseek
