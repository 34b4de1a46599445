/*
 * Plays a fixed script as a model, with three tools, so a whole turn runs without any outside
 * service. Model::Stream counts the tool messages since the last user message to choose its step.
 * At zero it streams reasoning and an opening, then calls shell. At one it calls apply_patch, at
 * two web_search, and at three or more it streams the final answer. Each tool's Begin fills the
 * item from the call's string arguments, and Run waits its pacing before writing canned results.
 * Every pause goes through the context, so cancelling it ends a stream or a tool run early.
 */
#include "agent/replay/replay.h"

#include "base/text.h"

namespace pelmora::replay {

using namespace agent;
using base::Error;
using base::Json;

namespace {
// Fields follow Script's order: reasoning, opening, then final.
const Script kEnglish{
    "Look at the project layout, find the entry file, make the smallest change and explain it.",
    "Sure, let me look at the project first.",
    "Done. I added a heading in `app/page.tsx` and checked the docs.\n\n- Changed: 1 file\n- Command: `ls`\n\n"
    "This is **M0 replay mode**: commands and edits are demo data. Real execution starts in M2 (sandbox)."};
const Script kChinese{"先看一下项目结构，确认入口文件，再做最小改动并说明结果。", "好的，我先看看项目结构。",
                      "完成了。我在 `app/page.tsx` 里加了标题，并查了相关文档。\n\n- 改动：1 个文件\n- 命令：`ls`\n\n"
                      "这是 **M0 回放模式**，命令和改动都是演示数据，真实执行从 M2（沙箱）开始。"};

// Unified-diff hunk written into the patch item; the replay test expects 125 bytes.
const char* kHunk =
    "@@ -1,5 +1,6 @@\n export default function Page() {\n   return (\n     <main>\n+      <h1>Hello Pelmora</h1>\n"
    "     </main>\n   )\n }\n";

// A zero or negative pause skips sleeping but still reports a cancelled context, so Fast pacing
// stays interruptible between pieces.
Error sleep(const base::Ctx& ctx, std::chrono::milliseconds d) {
  if (d.count() <= 0) return ctx->Err();
  return ctx->Sleep(d);
}

// Waits before every piece, the first included; a context or callback error stops the stream at
// that piece.
Error stream(const base::Ctx& ctx, const std::string& text, bool reasoning, std::chrono::milliseconds pause,
             const ChunkFn& onChunk) {
  for (const auto& p : pieces(text)) {
    if (auto err = sleep(ctx, pause)) return err;
    Chunk c;
    (reasoning ? c.reasoning : c.text) = p;
    if (auto err = onChunk(c)) return err;
  }
  return nullptr;
}

// Keeps only string values of an object argument; later operator[] lookups give "" for a key that
// is missing.
std::map<std::string, std::string> args(const ToolCall& call) {
  std::map<std::string, std::string> out;
  if (!call.args.is_object()) return out;
  for (auto it = call.args.begin(); it != call.args.end(); ++it)
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

Chunk callChunk(const char* id, const char* name, const char* prop, const char* value) {
  Chunk c;
  Json a = Json::object();
  a[prop] = value;
  c.call = ToolCall{id, name, a, ""};
  return c;
}

class Shell : public Tool {
 public:
  explicit Shell(Pacing p) : p_(p) {}
  Error Begin(const ToolCall& call, Item& item) override {
    item.type = ItemType::Command;
    item.command = args(call)["command"];
    item.cwd = "/workspace";
    return nullptr;
  }
  // Sends five fixed lines, each after its pause; on cancellation it returns the error, the lines
  // already sent stay output, and exit_code stays unset.
  base::Result<std::string> Run(const base::Ctx& ctx, const ToolScope&, const ToolCall&, Item& item,
                                const OutputFn& out) override {
    static const char* lines[] = {"README.md\n", "app/\n", "components/\n", "package.json\n", "public/\n"};
    std::string all;
    for (const char* l : lines) {
      if (auto err = sleep(ctx, p_.shell_line)) return base::Result<std::string>(err);
      out(l);
      all += l;
    }
    item.exit_code = 0;
    return all;
  }
  ToolSpec Spec() const override { return {"shell", "Run a shell command in the workspace", schema("command")}; }

 private:
  Pacing p_;
};

class Patch : public Tool {
 public:
  explicit Patch(Pacing p) : p_(p) {}
  Error Begin(const ToolCall& call, Item& item) override {
    item.type = ItemType::FileChange;
    item.changes = {FileChange{args(call)["path"], ToWire(ChangeKind::Update), ""}};
    return nullptr;
  }
  base::Result<std::string> Run(const base::Ctx& ctx, const ToolScope&, const ToolCall&, Item& item,
                                const OutputFn&) override {
    if (auto err = sleep(ctx, p_.patch)) return base::Result<std::string>(err);
    // Guards the index below when Begin left no change.
    if (item.changes.empty()) item.changes.push_back(FileChange{"", ToWire(ChangeKind::Update), ""});
    item.changes[0].diff = kHunk;
    return "patched " + item.changes[0].path;
  }
  ToolSpec Spec() const override { return {"apply_patch", "Edit files", schema("path")}; }

 private:
  Pacing p_;
};

class Search : public Tool {
 public:
  explicit Search(Pacing p) : p_(p) {}
  Error Begin(const ToolCall& call, Item& item) override {
    item.type = ItemType::WebSearch;
    item.action = ToWire(Action::Search);
    item.query = args(call)["query"];
    return nullptr;
  }
  base::Result<std::string> Run(const base::Ctx& ctx, const ToolScope&, const ToolCall&, Item& item,
                                const OutputFn&) override {
    if (auto err = sleep(ctx, p_.search)) return base::Result<std::string>(err);
    item.results = {
        SearchResult{"Functions: generateMetadata | Next.js",
                     std::string(kDocsHost) + "/docs/app/api-reference/functions/generate-metadata", "", "", ""},
        SearchResult{"Optimizing: Metadata | Next.js",
                     std::string(kDocsHost) + "/docs/app/building-your-application/optimizing/metadata", "", "", ""}};
    return std::string("2 results");
  }
  ToolSpec Spec() const override { return {"web_search", "Search the web", schema("query")}; }

 private:
  Pacing p_;
};
}  // namespace

// Returns true at the first Han code point, so one Han character in mixed text picks the Chinese
// script.
bool isChinese(const std::string& text) {
  for (char32_t r : base::Runes(text))
    if (base::IsHan(r)) return true;
  return false;
}

Script scriptFor(const std::string& text) { return isChinese(text) ? kChinese : kEnglish; }

// The first rune of each piece sets its length, 3 or 6 runes, so the last piece can be shorter, as
// "st." in the test.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<char32_t> r = base::Runes(text);
  std::vector<std::string> out;
  for (size_t i = 0; i < r.size();) {
    // 127 itself counts as wide.
    size_t n = r[i] >= 127 ? 3 : 6;
    out.push_back(base::FromRunes(r, i, i + n));
    i += n;
  }
  return out;
}

Json schema(const std::string& property) {
  Json props = Json::object();
  props[property] = Json{{"type", "string"}};
  Json s = Json::object();
  s["type"] = "object";
  s["required"] = Json::array({property});
  s["properties"] = props;
  return s;
}

// The counter resets at each user message, so an earlier turn's tool results never advance the
// current turn; tool specs are ignored.
Error Model::Stream(const base::Ctx& ctx, const std::vector<Message>& msgs, const std::vector<ToolSpec>&,
                    const ChunkFn& onChunk) {
  int n = 0;
  std::string last;
  for (const auto& m : msgs) {
    if (IsWord(m.role, Role::User)) {
      n = 0;
      last = m.text;
    } else if (IsWord(m.role, Role::Tool)) {
      ++n;
    }
  }
  Script s = scriptFor(last);
  switch (n) {
    case 0:
      if (auto err = stream(ctx, s.reasoning, true, pacing_.piece, onChunk)) return err;
      if (auto err = stream(ctx, s.opening, false, pacing_.piece, onChunk)) return err;
      return onChunk(callChunk("call_1", "shell", "command", "ls"));
    case 1: return onChunk(callChunk("call_2", "apply_patch", "path", "app/page.tsx"));
    case 2: return onChunk(callChunk("call_3", "web_search", "query", "Next.js 16 metadata"));
    // Three or more tool results all stream the final answer.
    default: return stream(ctx, s.final, false, pacing_.piece, onChunk);
  }
}

// Keys match the tool names used by callChunk above.
agent::Tools Tools(Pacing p) {
  agent::Tools t;
  t["shell"] = std::make_shared<Shell>(p);
  t["apply_patch"] = std::make_shared<Patch>(p);
  t["web_search"] = std::make_shared<Search>(p);
  return t;
}

}  // namespace pelmora::replay
