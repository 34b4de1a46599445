#include "sandbox/backend.h"

namespace pelmora::sandbox {

const Error ErrFileNotFound = base::NewError("file not found");

Json ToJSON(const ExecRequest& r) {
  Json j = Json::object();
  j["command"] = r.command;
  if (!r.cwd.empty()) j["cwd"] = r.cwd;
  if (r.timeout != 0) j["timeout"] = r.timeout;
  if (r.background) j["background"] = true;
  return j;
}

Json ToJSON(const ExecEvent& e) {
  Json j = Json::object();
  if (!e.out.empty()) j["out"] = e.out;
  if (e.exit) j["exit"] = *e.exit;
  if (!e.error.empty()) j["error"] = e.error;
  return j;
}

Json ToJSON(const Entry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["type"] = e.type;
  if (e.size != 0) j["size"] = e.size;
  return j;
}

Json ToJSON(const Listing& l) {
  Json j = Json::object();
  Json a = Json::array();
  for (const auto& e : l.entries) a.push_back(ToJSON(e));
  j["entries"] = std::move(a);
  if (l.truncated) j["truncated"] = true;
  return j;
}

Json ToJSON(const WriteResult& w) {
  Json j = Json::object();
  j["kind"] = w.kind;
  j["diff"] = w.diff;
  return j;
}

Error FromJSON(const Json& j, ExecRequest& out) {
  base::JsonReader r(j);
  r.Str("command", out.command).Str("cwd", out.cwd).Int("timeout", out.timeout).Bool("background", out.background);
  return r.err();
}

Error FromJSON(const Json& j, ExecEvent& out) {
  base::JsonReader r(j);
  r.Str("out", out.out).Str("error", out.error);
  if (r.Has("exit")) {
    int64_t code = 0;
    r.Int("exit", code);
    if (!r.err()) out.exit = code;
  }
  return r.err();
}

Error FromJSON(const Json& j, Listing& out) {
  base::JsonReader r(j);
  r.Bool("truncated", out.truncated);
  if (r.err()) return r.err();
  const Json* entries = base::Member(j, "entries");
  if (!entries || entries->is_null()) return nullptr;
  if (!entries->is_array()) return base::NewError("entries: want an array");
  for (const auto& e : *entries) {
    Entry en;
    base::JsonReader er(e);
    er.Str("name", en.name).Str("type", en.type).Int("size", en.size);
    if (er.err()) return er.err();
    out.entries.push_back(std::move(en));
  }
  return nullptr;
}

Error FromJSON(const Json& j, WriteResult& out) {
  base::JsonReader r(j);
  r.Str("kind", out.kind).Str("diff", out.diff);
  return r.err();
}

std::string TooLargeDiff(const std::string& path) {
  return "--- a/" + path + "\n+++ b/" + path + "\n\\ diff too large to keep\n";
}

std::string KeptDiff(std::string diff) {
  if (diff.size() <= kMaxKeptDiff) return diff;
  size_t first = diff.find('\n');
  size_t second = first == std::string::npos ? first : diff.find('\n', first + 1);
  if (second == std::string::npos || second > 4096) return "\\ diff too large to keep\n";
  diff.resize(second + 1);
  diff += "\\ diff too large to keep\n";
  diff.shrink_to_fit();
  return diff;
}

}  // namespace pelmora::sandbox
