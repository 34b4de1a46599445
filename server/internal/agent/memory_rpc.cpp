// The "memory/..." methods of the line protocol.
#include "agent/engine.h"

namespace pelmora::agent {

namespace {
// Every member any memory method reads.
struct memoryParams {
  // ref carries the scope, project id and workspace id, and it is passed unchanged to every
  // AgentMemory call.
  MemoryRef ref;
  std::string path, content, newPath, revisionID;
  // Both switches start false, so a settings/set request that leaves one out stores false for it.
  agent::MemorySettings settings{false, false};
};

// Reads every member any method uses, whatever the method is, and returns the reader's error. A
// non-null error makes memoryRPC answer ErrInvalidRequest.
Error decodeParams(const Json& params, memoryParams& out) {
  base::JsonReader r(params);
  r.Str("scope", out.ref.Scope)
      .Str("project_id", out.ref.ProjectID)
      .Str("workspace_id", out.ref.WorkspaceID)
      .Str("path", out.path)
      .Str("content", out.content)
      .Str("new_path", out.newPath)
      .Str("revision_id", out.revisionID)
      .Bool("inject", out.settings.Inject)
      .Bool("auto", out.settings.Auto);
  return r.err();
}

// Marks the answer handled and carries either the result's error or the encoded value, never both.
template <typename T>
RPCResult answer(const Result<T>& r, Json (*encode)(const Result<T>&)) {
  RPCResult out;
  out.handled = true;
  if (r.err)
    out.err = r.err;
  else
    out.result = encode(r);
  return out;
}

// For methods with no payload, success answers an empty JSON object rather than a null result.
RPCResult empty(const Error& err) {
  RPCResult out;
  out.handled = true;
  if (err)
    out.err = err;
  else
    out.result = Json::object();
  return out;
}
}  // namespace

RPCResult memoryRPC(Agent& agent, const std::string& method, const Json& params) {
  // A name outside this table returns a default RPCResult, so the request is not treated as a
  // memory method.
  static const char* const kMethods[] = {"memory/list",    "memory/write",   "memory/delete",
                                         "memory/rename",  "memory/revert",  "memory/history",
                                         "memory/settings", "memory/settings/set"};
  bool known = false;
  for (const char* m : kMethods) known = known || method == m;
  if (!known) return RPCResult{};

  memoryParams p;
  // Null params and an empty object skip decoding entirely and leave every member empty or false.
  // Any other params that fail to decode answer ErrInvalidRequest before any memory call runs.
  bool present = !params.is_null() && !(params.is_object() && params.empty());
  if (present && decodeParams(params, p)) {
    RPCResult out;
    out.handled = true;
    out.err = ErrInvalidRequest;
    return out;
  }
  // Every method acts for the local user; no user id is read from params.
  const std::string user = kLocalUserID;
  AgentMemory mem(agent);

  if (method == "memory/list")
    return answer<std::vector<MemoryFile>>(mem.ListMemory(user, p.ref), [](const Result<std::vector<MemoryFile>>& r) {
      Json j = Json::object();
      j["files"] = ToJSONList(r.value);
      return j;
    });
  if (method == "memory/write")
    return answer<MemoryFile>(mem.WriteMemory(user, p.ref, p.path, p.content),
                              [](const Result<MemoryFile>& r) { return ToJSON(r.value); });
  if (method == "memory/delete") return empty(mem.DeleteMemory(user, p.ref, p.path));
  if (method == "memory/rename") return empty(mem.RenameMemory(user, p.ref, p.path, p.newPath));
  if (method == "memory/revert") return empty(mem.RevertMemory(user, p.ref, p.path, p.revisionID));
  if (method == "memory/history")
    return answer<std::vector<MemoryRevision>>(mem.MemoryHistory(user, p.ref, p.path),
                                               [](const Result<std::vector<MemoryRevision>>& r) {
                                                 Json j = Json::object();
                                                 j["revisions"] = ToJSONList(r.value);
                                                 return j;
                                               });
  if (method == "memory/settings")
    return answer<agent::MemorySettings>(mem.MemorySettings(user),
                                         [](const Result<agent::MemorySettings>& r) { return ToJSON(r.value); });
  // memory/settings/set: absent switches store false.
  Error err = mem.SetMemorySettings(user, p.settings);
  RPCResult out;
  out.handled = true;
  if (err)
    out.err = err;
  else
    out.result = ToJSON(p.settings);
  return out;
}

}  // namespace pelmora::agent
