#include "agent/records.h"

namespace pelmora::agent {

using base::FormatRFC3339;
using base::JsonReader;

namespace {
Json strList(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
void putStr(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
void putList(Json& j, const char* k, const std::vector<std::string>& v) {
  if (!v.empty()) j[k] = strList(v);
}
Error readTime(const Json& j, const char* key, Time& out) {
  const Json* m = base::Member(j, key);
  if (!m || m->is_null()) return nullptr;
  if (!m->is_string()) return base::NewError(std::string("json: member ") + key + " must be a time");
  auto t = base::ParseRFC3339(m->get<std::string>());
  if (!t) return base::NewError(std::string("json: member ") + key + " must be a time");
  out = *t;
  return nullptr;
}
}  // namespace

std::string AttachmentURL(const std::string& id) { return "/v1/attachments/" + id; }

Json ToJSON(const Thread& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["title"] = t.Title;
  j["target"] = t.Target;
  putStr(j, "project_id", t.ProjectID);
  putStr(j, "parent_id", t.ParentID);
  putStr(j, "agent_name", t.AgentName);
  j["running"] = t.Running;
  j["created_at"] = FormatRFC3339(t.CreatedAt);
  j["updated_at"] = FormatRFC3339(t.UpdatedAt);
  return j;
}

Json ToJSON(const Project& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  putStr(j, "workspace_id", p.WorkspaceID);
  if (p.Team) j["team"] = true;
  putStr(j, "role", p.Role);
  putStr(j, "visibility", p.Visibility);
  j["created_at"] = FormatRFC3339(p.CreatedAt);
  return j;
}

Json ToJSON(const Usage& u) {
  Json j = Json::object();
  j["model"] = u.Model;
  j["input_tokens"] = u.InputTokens;
  j["cached_tokens"] = u.CachedTokens;
  j["output_tokens"] = u.OutputTokens;
  j["reasoning_tokens"] = u.ReasoningTokens;
  j["model_calls"] = u.ModelCalls;
  if (!u.ToolCalls.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : u.ToolCalls) m[k] = v;  // std::map: sorted keys
    j["tool_calls"] = m;
  }
  j["credits"] = u.Credits;
  if (u.Estimated) j["estimated"] = true;
  return j;
}

Json ToJSON(const Turn& t) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["thread_id"] = t.ThreadID;
  j["status"] = t.Status;
  putStr(j, "error", t.Error);
  if (t.Usage) j["usage"] = ToJSON(*t.Usage);
  j["created_at"] = FormatRFC3339(t.CreatedAt);
  if (t.CompletedAt) j["completed_at"] = FormatRFC3339(*t.CompletedAt);
  return j;
}

Json ToJSON(const TurnInput& in) {
  Json j = Json::object();
  j["text"] = in.Text;
  putList(j, "images", in.Images);
  putStr(j, "mode", in.Mode);
  return j;
}

Json ToJSON(const FileChange& c) {
  Json j = Json::object();
  j["path"] = c.Path;
  j["kind"] = c.Kind;
  j["diff"] = c.Diff;
  return j;
}

Json ToJSON(const SearchResult& r) {
  Json j = Json::object();
  j["title"] = r.Title;
  j["url"] = r.URL;
  putStr(j, "snippet", r.Snippet);
  putStr(j, "site_name", r.SiteName);
  putStr(j, "site_icon", r.SiteIcon);
  return j;
}

Json ToJSON(const Item& it) {
  Json j = Json::object();
  j["id"] = it.ID;
  j["turn_id"] = it.TurnID;
  j["type"] = it.Type;
  j["status"] = it.Status;
  putStr(j, "text", it.Text);
  putList(j, "images", it.Images);
  putStr(j, "command", it.Command);
  putStr(j, "cwd", it.Cwd);
  putStr(j, "output", it.Output);
  if (it.ExitCode) j["exit_code"] = *it.ExitCode;
  if (!it.Changes.empty()) j["changes"] = ToJSONList(it.Changes);
  putStr(j, "action", it.Action);
  putStr(j, "query", it.Query);
  if (!it.Results.empty()) j["results"] = ToJSONList(it.Results);
  putStr(j, "kind", it.Kind);
  putStr(j, "title", it.Title);
  putStr(j, "url", it.URL);
  putStr(j, "path", it.Path);
  putList(j, "agent_ids", it.AgentIDs);
  return j;
}

Json ToJSON(const Event& e) {
  Json j = Json::object();
  j["seq"] = e.Seq;
  j["turn_id"] = e.TurnID;
  j["type"] = e.Type;
  if (e.Turn) j["turn"] = ToJSON(*e.Turn);
  if (e.Item) j["item"] = ToJSON(*e.Item);
  putStr(j, "item_id", e.ItemID);
  putStr(j, "field", e.Field);
  putStr(j, "delta", e.Delta);
  return j;
}

Json ToJSON(const TurnDetail& d) {
  Json j = Json::object();
  j["turn"] = ToJSON(d.Turn);
  j["items"] = ToJSONList(d.Items);
  j["last_seq"] = d.LastSeq;
  return j;
}

Json ToJSON(const ThreadDetail& d) {
  Json j = Json::object();
  j["thread"] = ToJSON(d.Thread);
  j["turns"] = ToJSONList(d.Turns);
  return j;
}

Json ToJSON(const Attachment& a) {
  Json j = Json::object();
  j["id"] = a.ID;
  j["mime"] = a.Mime;
  j["size"] = a.Size;
  j["url"] = a.URL;
  j["created_at"] = FormatRFC3339(a.CreatedAt);
  return j;
}

Json ToJSON(const CallUsage& u) {
  Json j = Json::object();
  j["model"] = u.Model;
  j["cache_hit"] = u.CacheHit;
  j["cache_miss"] = u.CacheMiss;
  j["output"] = u.Output;
  j["reasoning"] = u.Reasoning;
  if (u.Estimated) j["estimated"] = true;
  return j;
}

Json ToJSON(const ToolCall& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["args"] = c.Args;
  return j;
}

Json ToJSON(const Message& m) {
  Json j = Json::object();
  j["role"] = m.Role;
  putStr(j, "text", m.Text);
  putStr(j, "reasoning", m.Reasoning);
  putList(j, "images", m.Images);
  if (!m.Calls.empty()) j["calls"] = ToJSONList(m.Calls);
  putStr(j, "call_id", m.CallID);
  if (!m.Server.is_null()) j["server"] = m.Server;
  if (m.Compacted) j["compacted"] = true;
  if (m.PromptTokens) j["prompt_tokens"] = m.PromptTokens;
  return j;
}

Json ToJSON(const ToolSpec& s) {
  Json j = Json::object();
  j["name"] = s.Name;
  j["description"] = s.Description;
  j["schema"] = s.Schema;
  return j;
}

Json ToJSON(const ChildResult& c) {
  Json j = Json::object();
  j["agent_id"] = c.AgentID;
  j["name"] = c.Name;
  j["status"] = c.Status;
  putStr(j, "reply", c.Reply);
  return j;
}

Error FromJSON(const Json& j, Thread& t) {
  JsonReader r(j);
  r.Str("id", t.ID).Str("title", t.Title).Str("target", t.Target).Str("project_id", t.ProjectID)
      .Str("parent_id", t.ParentID).Str("agent_name", t.AgentName).Bool("running", t.Running);
  if (r.err()) return r.err();
  if (auto e = readTime(j, "created_at", t.CreatedAt)) return e;
  return readTime(j, "updated_at", t.UpdatedAt);
}

Error FromJSON(const Json& j, Project& p) {
  JsonReader r(j);
  r.Str("id", p.ID).Str("name", p.Name).Str("workspace_id", p.WorkspaceID).Bool("team", p.Team)
      .Str("role", p.Role).Str("visibility", p.Visibility);
  if (r.err()) return r.err();
  return readTime(j, "created_at", p.CreatedAt);
}

Error FromJSON(const Json& j, Usage& u) {
  JsonReader r(j);
  r.Str("model", u.Model).Int("input_tokens", u.InputTokens).Int("cached_tokens", u.CachedTokens)
      .Int("output_tokens", u.OutputTokens).Int("reasoning_tokens", u.ReasoningTokens)
      .Int("model_calls", u.ModelCalls).Float("credits", u.Credits).Bool("estimated", u.Estimated);
  if (r.err()) return r.err();
  if (const Json* tc = base::Member(j, "tool_calls"); tc && tc->is_object()) {
    for (auto it = tc->begin(); it != tc->end(); ++it) {
      int64_t v;
      if (!base::AsInt64(it.value(), &v)) return base::NewError("json: tool_calls must hold integers");
      u.ToolCalls[it.key()] = v;
    }
  }
  return nullptr;
}

Error FromJSON(const Json& j, Turn& t) {
  JsonReader r(j);
  r.Str("id", t.ID).Str("thread_id", t.ThreadID).Str("status", t.Status).Str("error", t.Error);
  if (r.err()) return r.err();
  if (const Json* u = base::Member(j, "usage"); u && !u->is_null()) {
    agent::Usage usage;
    if (auto e = FromJSON(*u, usage)) return e;
    t.Usage = usage;
  }
  if (auto e = readTime(j, "created_at", t.CreatedAt)) return e;
  if (const Json* c = base::Member(j, "completed_at"); c && !c->is_null()) {
    Time at{};
    if (auto e = readTime(j, "completed_at", at)) return e;
    t.CompletedAt = at;
  }
  return nullptr;
}

Error FromJSON(const Json& j, Item& it) {
  JsonReader r(j);
  r.Str("id", it.ID).Str("turn_id", it.TurnID).Str("type", it.Type).Str("status", it.Status)
      .Str("text", it.Text).StrList("images", it.Images).Str("command", it.Command).Str("cwd", it.Cwd)
      .Str("output", it.Output).Str("action", it.Action).Str("query", it.Query).Str("kind", it.Kind)
      .Str("title", it.Title).Str("url", it.URL).Str("path", it.Path).StrList("agent_ids", it.AgentIDs);
  if (r.err()) return r.err();
  if (r.Has("exit_code")) {
    int64_t code = 0;
    r.Int("exit_code", code);
    if (r.err()) return r.err();
    it.ExitCode = code;
  }
  if (const Json* ch = base::Member(j, "changes"); ch && ch->is_array()) {
    for (const auto& c : *ch) {
      FileChange fc;
      JsonReader cr(c);
      cr.Str("path", fc.Path).Str("kind", fc.Kind).Str("diff", fc.Diff);
      if (cr.err()) return cr.err();
      it.Changes.push_back(fc);
    }
  }
  if (const Json* rs = base::Member(j, "results"); rs && rs->is_array()) {
    for (const auto& c : *rs) {
      SearchResult sr;
      JsonReader cr(c);
      cr.Str("title", sr.Title).Str("url", sr.URL).Str("snippet", sr.Snippet).Str("site_name", sr.SiteName)
          .Str("site_icon", sr.SiteIcon);
      if (cr.err()) return cr.err();
      it.Results.push_back(sr);
    }
  }
  return nullptr;
}

Error FromJSON(const Json& j, Event& e) {
  JsonReader r(j);
  r.Int("seq", e.Seq).Str("turn_id", e.TurnID).Str("type", e.Type).Str("item_id", e.ItemID)
      .Str("field", e.Field).Str("delta", e.Delta);
  if (r.err()) return r.err();
  if (const Json* t = base::Member(j, "turn"); t && !t->is_null()) {
    agent::Turn turn;
    if (auto err = FromJSON(*t, turn)) return err;
    e.Turn = turn;
  }
  if (const Json* i = base::Member(j, "item"); i && !i->is_null()) {
    agent::Item item;
    if (auto err = FromJSON(*i, item)) return err;
    e.Item = item;
  }
  return nullptr;
}

Error FromJSON(const Json& j, ToolCall& c) {
  JsonReader r(j);
  r.Str("id", c.ID).Str("name", c.Name).Raw("args", c.Args);
  return r.err();
}

Error FromJSON(const Json& j, Message& m) {
  JsonReader r(j);
  r.Str("role", m.Role).Str("text", m.Text).Str("reasoning", m.Reasoning).StrList("images", m.Images)
      .Str("call_id", m.CallID).Raw("server", m.Server).Bool("compacted", m.Compacted)
      .Int("prompt_tokens", m.PromptTokens);
  if (r.err()) return r.err();
  if (const Json* cs = base::Member(j, "calls"); cs && cs->is_array()) {
    for (const auto& c : *cs) {
      ToolCall tc;
      if (auto e = FromJSON(c, tc)) return e;
      m.Calls.push_back(tc);
    }
  }
  return nullptr;
}

}  // namespace pelmora::agent
