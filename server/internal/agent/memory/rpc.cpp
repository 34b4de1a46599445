// The "memory/..." methods of the line protocol.
#include "agent/engine.h"

namespace pelmora::agent {

namespace {
// Params present (not null, not an empty object) must decode into the one
// record every memory method shares, whatever members the method reads.
Error checkMemoryParams(const Json& params) {
  // Null params and an empty object skip decoding and count as valid, so a method called with no
  // params reads every member as empty or false.
  if (params.is_null() || (params.is_object() && params.empty())) return nullptr;
  // The decoded values are thrown away; only the reader's error is kept, so this check never
  // changes what a method later reads.
  std::string text;
  bool flag = false;
  base::JsonReader r(params);
  // Every string member of any memory method is decoded, so a wrongly typed member such as
  // {"path": 5} is refused even by a method that never reads it.
  for (const char* key : {"scope", "project_id", "workspace_id", "path", "content", "new_path", "revision_id"})
    r.Str(key, text);
  r.Bool("inject", flag).Bool("auto", flag);
  return r.err();
}

// Members of checked params; absent ones read empty or false.
struct MemoryParams {
  // Holds a reference, so a MemoryParams must not outlive the Json it wraps; in memoryMethods it
  // lives only for one call.
  const Json& j;
  // Each call decodes again with a fresh reader and ignores its error; an absent member leaves v
  // empty.
  std::string str(const char* key) const {
    std::string v;
    base::JsonReader(j).Str(key, v);
    return v;
  }
  bool flag(const char* key) const {
    bool v = false;
    base::JsonReader(j).Bool(key, v);
    return v;
  }
  // The scope and both ids are passed as one ref by every method except the two settings methods.
  MemoryRef ref() const { return MemoryRef{str("scope"), str("project_id"), str("workspace_id")}; }
};

}  // namespace

// Builds the table again on every call; each handler keeps a reference to agent, so the rows must
// not outlive it.
std::vector<Method> memoryMethods(Agent& agent) {
  using Fn = std::function<Result<Json>(AgentMemory&, const std::string& user, const MemoryParams&)>;
  std::vector<Method> rows;
  auto row = [&](std::string name, Fn fn) {
    rows.push_back(Method{std::move(name), checkMemoryParams, [&agent, fn = std::move(fn)](const Call& c) {
                            // A fresh AgentMemory over the agent is built for each call.
                            AgentMemory mem(agent);
                            // The user is always kLocalUserID here; no member of params selects
                            // it.
                            return fn(mem, kLocalUserID, MemoryParams{c.params});
                          }});
  };
  row("memory/list", [](AgentMemory& m, const std::string& u, const MemoryParams& p) {
    return ReplyList("files", m.ListMemory(u, p.ref()));
  });
  row("memory/write", [](AgentMemory& m, const std::string& u, const MemoryParams& p) {
    return ReplyRecord(m.WriteMemory(u, p.ref(), p.str("path"), p.str("content")));
  });
  row("memory/delete", [](AgentMemory& m, const std::string& u, const MemoryParams& p) {
    return ReplyDone(m.DeleteMemory(u, p.ref(), p.str("path")));
  });
  row("memory/rename", [](AgentMemory& m, const std::string& u, const MemoryParams& p) {
    return ReplyDone(m.RenameMemory(u, p.ref(), p.str("path"), p.str("new_path")));
  });
  row("memory/revert", [](AgentMemory& m, const std::string& u, const MemoryParams& p) {
    return ReplyDone(m.RevertMemory(u, p.ref(), p.str("path"), p.str("revision_id")));
  });
  row("memory/history", [](AgentMemory& m, const std::string& u, const MemoryParams& p) {
    return ReplyList("revisions", m.MemoryHistory(u, p.ref(), p.str("path")));
  });
  row("memory/settings",
      [](AgentMemory& m, const std::string& u, const MemoryParams&) { return ReplyRecord(m.MemorySettings(u)); });
  // Absent switches store false.
  row("memory/settings/set", [](AgentMemory& m, const std::string& u, const MemoryParams& p) -> Result<Json> {
    // A missing switch reads false, so "memory/settings/set" with no params stores {inject: false,
    // auto: false}.
    agent::MemorySettings s{p.flag("inject"), p.flag("auto")};
    if (Error err = m.SetMemorySettings(u, s)) return err;
    // On success the reply repeats the settings just stored.
    return ToJSON(s);
  });
  return rows;
}

RPCResult Answer(const Method& m, const Call& c) {
  Result<Json> r = Invoke(m, c);
  RPCResult out;
  // handled is true even when the call fails; result is only filled when there is no error.
  out.handled = true;
  out.err = r.err;
  if (!r.err) out.result = std::move(r.value);
  return out;
}

// Names must match exactly, so "memory/list/" finds no row and the default RPCResult comes back.
RPCResult memoryRPC(Agent& agent, const std::string& method, const Json& params) {
  for (const auto& m : memoryMethods(agent)) {
    if (m.name == method) return Answer(m, Call{base::Background(), params});
  }
  return RPCResult{};
}

}  // namespace pelmora::agent
