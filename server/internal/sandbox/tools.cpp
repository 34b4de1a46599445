/*
 * Implements the six sandbox tools an agent can call (shell, read_file, write_file, edit_file,
 * preview and show_file), all sharing one Env that names the workspace and holds the backend
 * client. Each tool runs in two steps. Begin decodes the JSON arguments and fills the Item the
 * user sees. Run decodes them again, resolves the workspace through Env::sandbox, and calls the
 * client inside `bounded`, so a stalled backend fails the call. Shell, write_file and edit_file
 * call runCheckpoint before changing anything. Output is capped with truncate, or with
 * StreamKeeper for streamed shell output, and Register installs every tool under its name.
 */
#include "sandbox/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "base/words.h"
#include "sandbox/client.h"

namespace pelmora::sandbox {

using agent::Item;
using agent::ItemType;
using agent::ToolCall;
using agent::ToolSpec;
using base::NewError;

// ---- environment ----

std::string HMACHex(const std::string& key, const std::string& data) {
  // md holds the raw digest and len receives its length, which is 32 bytes for SHA-256;
  // EVP_MAX_MD_SIZE fits any digest.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives "a7", so a 32-byte
  // digest gives 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// A thread with a parent uses the parent's id, so child threads land in the same sandbox. The name
// is the first 20 hex digits of an HMAC keyed by secret. It is stable for a given id and secret,
// but it is not the thread id itself.
std::string RemoteEnv::ID(const agent::Thread& t) const {
  const std::string& id = t.parent_id.empty() ? t.id : t.parent_id;
  return HMACHex(secret, "sandbox:" + id).substr(0, 20);
}

// An empty thread id fails here, before workspace is ever asked to map the thread.
Result<std::string> Env::sandbox(const agent::ToolScope& scope) const {
  if (scope.thread.id.empty()) return NewError("no thread in context");
  return workspace(scope.thread);
}

std::string RemoteEnv::PreviewURL(int port, const std::string& sandbox) const {
  return "https://" + std::to_string(port) + "-" + sandbox + "." + preview_domain;
}

// A custom checkpoint function wins. The built-in one runs only when both client and checkpoints
// are set, and with neither nothing happens. Any exception is caught, logged with the turn id and
// swallowed.
void RemoteEnv::runCheckpoint(const Ctx& ctx, const std::string& sandbox, const std::string& turnID) const {
  try {
    if (checkpoint)
      checkpoint(ctx, sandbox, turnID);
    else if (client && checkpoints)
      sandbox::checkpoint(ctx, *client, *checkpoints, sandbox, turnID, git_email);
  } catch (...) {
    // A checkpoint never fails the tool call.
    base::LogWarn("sandbox checkpoint", {{"turn", turnID}, {"err", base::CurrentExceptionText()}});
  }
}

// ---- helpers ----

// What truncate(text, n) needs of a stream of UTF-8 text, in bounded memory:
// the whole text while it is short, else its first and last n/2 code points
// and the number of code points in all.
class StreamKeeper {
 public:
  // h_ is n/2 rounded down, the same half that truncate keeps at each end, so both paths give
  // identical results.
  explicit StreamKeeper(size_t n) : n_(n), h_(n / 2) {}
  // A code point is counted at every byte that is not a continuation byte (10xxxxxx). Until the
  // text spills, every byte is buffered in whole_. On spilling, the buffered bytes seed the head,
  // and the buffer becomes the start of the tail.
  void Add(std::string_view piece) {
    bytes_ += piece.size();
    size_t runes = 0;
    for (char c : piece)
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++runes;
    count_ += runes;
    if (!spilled_) {
      whole_.append(piece);
      // A code point is at most 4 bytes, so more than 4n+4 bytes means more than n code points.
      // Once spilled, truncation is certain and the whole text is never needed again.
      if (whole_.size() <= 4 * n_ + 4) return;  // short enough to hold n code points or fewer
      spilled_ = true;
      for (char c : whole_) addHead(c);
      tail_ = std::move(whole_);
      whole_ = std::string();
      tail_runes_ = count_;
    } else {
      // Bytes go to the head only until it holds h code points. After that only the tail grows.
      for (size_t i = 0; i < piece.size() && !head_done_; ++i) addHead(piece[i]);
      tail_.append(piece);
      tail_runes_ += runes;
    }
    // The tail is trimmed in batches, only once it passes 16h+64 bytes, so the erase from the
    // front is not paid on every piece. With n=1000 (h=500), a trim happens once the tail exceeds
    // 8064 bytes.
    if (tail_.size() > 16 * h_ + 64) trimTail();
  }
  // Tests bytes, not code points, so it is true only when every added piece was empty.
  bool empty() const { return bytes_ == 0; }
  // Unspilled text goes to truncate, which returns it whole at n code points or fewer. Spilled
  // text first has its tail trimmed to exactly h code points, so the omitted count is count_ minus
  // 2h. For n=10 and 100 code points, that is 5 + "90 characters omitted" + 5.
  std::string Truncated() {
    if (!spilled_) return truncate(whole_, n_);
    trimTail();
    return head_ + "\n...[" + std::to_string(count_ - 2 * h_) + " characters omitted]...\n" + tail_;
  }

 private:
  size_t n_, h_;
  // bytes_ is total bytes seen and count_ is total code points seen; both keep growing after the
  // spill.
  size_t bytes_ = 0, count_ = 0;
  // Once true, whole_ is empty and the text lives only in head_ and tail_.
  bool spilled_ = false;
  std::string whole_;
  std::string head_;
  size_t head_runes_ = 0;
  // Set when a new code point would exceed h. From then on addHead ignores every byte.
  bool head_done_ = false;
  std::string tail_;
  // At the spill this starts as count_, because tail_ then holds the whole buffered text.
  size_t tail_runes_ = 0;

  // A start byte that arrives when h code points are already held closes the head, so the head
  // always ends on a character boundary. With h=0 the first byte closes it, leaving an empty head.
  void addHead(char c) {
    if (head_done_) return;
    bool start = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (start && head_runes_ == h_) {
      head_done_ = true;
      return;
    }
    if (start) ++head_runes_;
    head_.push_back(c);
  }
  // Keeps the last h code points of the tail.
  void trimTail() {
    // drop is how many leading code points to remove. The walk skips continuation bytes and stops
    // at the start byte after the last dropped one, so the erase never splits a character. For
    // tail "abcd" with h=2, it stops at 'c' and leaves "cd".
    size_t drop = tail_runes_ > h_ ? tail_runes_ - h_ : 0, at = 0;
    if (drop == 0) return;
    for (; at < tail_.size(); ++at) {
      if ((static_cast<unsigned char>(tail_[at]) & 0xC0) == 0x80) continue;
      if (drop == 0) break;
      --drop;
    }
    tail_.erase(0, at);
    // This only runs when there were more than h code points, so exactly h remain.
    tail_runes_ = h_;
  }
};

// Text of n code points or fewer is returned unchanged. Longer text keeps its first and last h =
// n/2 code points around a marker. For n=5 and 10 code points: 2 code points, "6 characters
// omitted", then the last 2.
std::string truncate(const std::string& text, size_t n) {
  size_t c = base::RuneCount(text);
  if (c <= n) return text;
  size_t h = n / 2;
  auto runes = base::Runes(text);
  return base::FromRunes(runes, 0, h) + "\n...[" + std::to_string(c - 2 * h) + " characters omitted]...\n" +
         base::FromRunes(runes, c - h, c);
}

// Makes a path relative to the workspace by stripping at most one prefix after trimming spaces.
// "/workspace/a.md" becomes "a.md", "/workspace/./a" becomes "./a", and a bare "/workspace" is
// left as it is.
std::string workspacePath(const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.starts_with("/workspace/")) return p.substr(11);
  if (p.starts_with("./")) return p.substr(2);
  return p;
}

// Each case returns the entry at its place in w. A value outside the enum yields nullptr.
static const std::string* word(Artifact a) {
  static const std::string w[] = {"code", "markdown", "html", "pdf", "image", "video", "audio", "preview"};
  switch (a) {
    case Artifact::Code: return &w[0];
    case Artifact::Markdown: return &w[1];
    case Artifact::Html: return &w[2];
    case Artifact::Pdf: return &w[3];
    case Artifact::Image: return &w[4];
    case Artifact::Video: return &w[5];
    case Artifact::Audio: return &w[6];
    case Artifact::Preview: return &w[7];
  }
  return nullptr;
}

const std::string& ToWire(Artifact a) { return base::WordOf(a); }

// Only the last path segment is looked at. The extension runs from its last dot and is lowercased,
// so "shots/Photo.JPG" is an image and a name with no dot, or an unknown extension, is code. A
// name such as ".md" has its dot at 0 and counts as markdown.
std::string ArtifactKind(const std::string& path) {
  std::string name = path;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return ToWire(Artifact::Code);
  std::string ext = base::ToLowerASCII(name.substr(dot));
  struct Kind {
    Artifact kind;
    std::initializer_list<const char*> exts;
  };
  static const Kind kinds[] = {
      {Artifact::Markdown, {".md", ".mdx", ".markdown"}},
      {Artifact::Html, {".htm", ".html"}},
      {Artifact::Pdf, {".pdf"}},
      {Artifact::Image, {".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".svg", ".webp", ".avif"}},
      {Artifact::Video, {".mp4", ".mov", ".m4v", ".webm"}},
      {Artifact::Audio, {".mp3", ".wav", ".ogg", ".aac", ".m4a", ".flac"}},
  };
  // A linear scan where the first match wins. No extension appears under two kinds.
  for (const auto& k : kinds)
    for (const char* e : k.exts)
      if (ext == e) return ToWire(k.kind);
  return ToWire(Artifact::Code);
}

namespace {

// Whitespace-only values count as missing.
bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }

// Decodes the call's arguments with the JSON reader's rules.
Error decodeErr(const Json& args, const std::function<void(base::JsonReader&)>& fields) {
  // JSON null passes this check and goes to the reader. Any other non-object is refused with its
  // type name, such as "array".
  if (!args.is_null() && !args.is_object())
    return NewError("arguments must be a JSON object: cannot decode " + std::string(args.type_name()) +
                    " into an object");
  base::JsonReader r(args);
  fields(r);
  // Reader errors are checked once, after all fields are read, so the field calls can be chained
  // without checks in between.
  if (r.err()) return base::Wrap(r.err(), "arguments must be a JSON object");
  return nullptr;
}

// Builds one JSON Schema property. When desc is null the description key is left out.
Json prop(const char* type, const char* desc = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (desc) p["description"] = desc;
  return p;
}

// Builds an object schema, with properties in the given order and a required list naming the
// fields the model must send.
Json schema(std::initializer_list<std::pair<const char*, Json>> props, std::initializer_list<const char*> required) {
  Json s = Json::object();
  s["type"] = "object";
  Json ps = Json::object();
  for (const auto& [name, p] : props) ps[name] = p;
  s["properties"] = std::move(ps);
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  s["required"] = std::move(req);
  return s;
}

// A timeout_seconds of 0 means the default. Run picks 120 and caps larger values at 1800.
struct ShellArgs {
  std::string command, workdir;
  int64_t timeout_seconds = 0;
  bool background = false;
};
// The field names read here must match the property names in ShellTool::Spec. The same holds for
// each decode below.
Error decode(const Json& a, ShellArgs& out) {
  return decodeErr(a, [&](base::JsonReader& r) {
    r.Str("command", out.command)
        .Str("workdir", out.workdir)
        .Int("timeout_seconds", out.timeout_seconds)
        .Bool("background", out.background);
  });
}

struct ReadArgs {
  std::string path;
  int64_t offset = 0, limit = 0;
};
Error decode(const Json& a, ReadArgs& out) {
  return decodeErr(
      a, [&](base::JsonReader& r) { r.Str("path", out.path).Int("offset", out.offset).Int("limit", out.limit); });
}

struct WriteArgs {
  std::string path, content;
};
Error decode(const Json& a, WriteArgs& out) {
  return decodeErr(a, [&](base::JsonReader& r) { r.Str("path", out.path).Str("content", out.content); });
}

struct EditArgs {
  std::string path, old_string, new_string;
  bool replace_all = false;
};
Error decode(const Json& a, EditArgs& out) {
  return decodeErr(a, [&](base::JsonReader& r) {
    r.Str("path", out.path)
        .Str("old_string", out.old_string)
        .Str("new_string", out.new_string)
        .Bool("replace_all", out.replace_all);
  });
}

struct PreviewArgs {
  int64_t port = 0;
  std::string title;
};
Error decode(const Json& a, PreviewArgs& out) {
  return decodeErr(a, [&](base::JsonReader& r) { r.Int("port", out.port).Str("title", out.title); });
}

struct ShowArgs {
  std::string path, title;
  bool prepare = false;
};
Error decode(const Json& a, ShowArgs& out) {
  return decodeErr(
      a, [&](base::JsonReader& r) { r.Str("path", out.path).Str("title", out.title).Bool("prepare", out.prepare); });
}

// Overload resolution on Args picks the matching decode, and the result carries either the error
// or the filled struct.
template <typename Args>
Result<Args> decoded(const ToolCall& call) {
  Args a;
  if (auto err = decode(call.args, a)) return err;
  return a;
}

// Callers report newlines + 1 as the line count. "a\nb" counts 2, and content ending in a newline
// counts one more than its lines.
size_t countLF(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A read that returned more than the file limit was cut.
bool cut(const std::string& data) { return static_cast<int64_t>(data.size()) > kMaxFileSize; }

// A call toward the backend that ends at its limit: a service that stalls
// fails the call instead of holding the turn.
template <class F>
auto bounded(const Ctx& ctx, std::chrono::nanoseconds limit, F&& call) {
  // The derived context c ends at limit. cancel releases it once the call has returned, whatever
  // the result.
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  auto r = call(c);
  cancel();
  return r;
}

// Every tool holds the same shared, read-only Env. Each method dereferences env_, so it must be
// non-null.
class ToolBase : public agent::Tool {
 public:
  explicit ToolBase(std::shared_ptr<const Env> env) : env_(std::move(env)) {}

 protected:
  std::shared_ptr<const Env> env_;
};

// ---- shell ----

class ShellTool : public ToolBase {
 public:
  using ToolBase::ToolBase;
  ToolSpec Spec() const override {
    std::string sh = env_->shellName();
    return {"shell", "Run a " + sh + " command in your workspace and return its combined stdout/stderr and exit code.",
            schema({{"command", prop("string", (sh + " command line").c_str())},
                    {"workdir", prop("string", "Working directory, default /workspace")},
                    {"timeout_seconds", prop("integer", "Default 120, max 1800")},
                    {"background", prop("boolean",
                                        "Start a long-running process (dev server, watcher) detached; returns at "
                                        "once with its log file")}},
                   {"command"})};
  }
  // Run reads item.cwd rather than the arguments, so Begin must have run on this item first. A
  // blank workdir becomes /workspace.
  Error Begin(const ToolCall& call, Item& item) override {
    auto a = decoded<ShellArgs>(call);
    if (a.err) return a.err;
    if (blank(a.value.command)) return NewError("command is required");
    item.type = ItemType::Command;
    item.command = a.value.command;
    item.cwd = blank(a.value.workdir) ? "/workspace" : a.value.workdir;
    return nullptr;
  }
  Result<std::string> Run(const Ctx& ctx, const agent::ToolScope& scope, const ToolCall& call, Item& item,
                          const agent::OutputFn& output) override {
    // Arguments are decoded again because Begin keeps only what it copies into the item.
    auto a = decoded<ShellArgs>(call);
    if (a.err) return a.err;
    auto ws = env_->sandbox(scope);
    if (ws.err) return ws.err;
    // The checkpoint runs before the command. Any failure there is only logged, so the command
    // still runs.
    env_->runCheckpoint(ctx, ws.value, scope.turn_id);
    ExecRequest req{a.value.command, item.cwd, a.value.timeout_seconds, a.value.background};
    // The result keeps only what the truncation shows, so endless output costs no memory.
    StreamKeeper kept(kShellOutputLimit);
    // The service ends the command at its limit; a stream that runs on past
    // it and the grace is a service that stalls.
    int64_t limit = a.value.timeout_seconds > 0 ? std::min<int64_t>(a.value.timeout_seconds, 1800) : 120;
    // A timeout of 0 gives 120 seconds and 5000 gives 1800, and exec_grace is added on top. The
    // raw timeout still goes to the service in req.
    auto r = bounded(ctx, std::chrono::seconds(limit) + env_->exec_grace, [&](const Ctx& c) {
      return env_->client->Exec(c, ws.value, req, [&](const std::string& piece) {
        // Each piece is kept for the final result and, when a callback is set, forwarded live as
        // it arrives.
        kept.Add(piece);
        if (output) output(piece);
      });
    });
    if (r.err) return r.err;
    // The exit code is stored only when Exec succeeds.
    item.exit_code = r.value;
    // The result reads, for example, "<output>\n[exit code 0]".
    std::string text = kept.empty() ? "(no output)" : kept.Truncated();
    return text + "\n[exit code " + std::to_string(r.value) + "]";
  }
};

// ---- read_file ----

class ReadFileTool : public ToolBase {
 public:
  using ToolBase::ToolBase;
  ToolSpec Spec() const override {
    return {"read_file", "Read a text file from the sandbox with line numbers. Use offset/limit for large files.",
            schema({{"path", prop("string")},
                    {"offset", prop("integer", "First line, 1-based (default 1)")},
                    {"limit", prop("integer", "Max lines (default 800)")}},
                   {"path"})};
  }
  // The read shows up as a "cat <path>" command item, though Run reads through the client rather
  // than a shell.
  Error Begin(const ToolCall& call, Item& item) override {
    auto a = decoded<ReadArgs>(call);
    if (a.err) return a.err;
    if (blank(a.value.path)) return NewError("path is required");
    item.type = ItemType::Command;
    item.command = "cat " + a.value.path;
    item.cwd = "/workspace";
    return nullptr;
  }
  Result<std::string> Run(const Ctx& ctx, const agent::ToolScope& scope, const ToolCall& call, Item& item,
                          const agent::OutputFn&) override {
    auto a = decoded<ReadArgs>(call);
    if (a.err) return a.err;
    auto ws = env_->sandbox(scope);
    if (ws.err) return ws.err;
    auto data =
        bounded(ctx, env_->file_limit, [&](const Ctx& c) { return env_->client->ReadFile(c, ws.value, a.value.path); });
    if (data.err) return data.err;
    std::string content = std::move(data.value);
    bool wasCut = cut(content);
    if (wasCut) {
      content.resize(kMaxFileSize);
      // Drop a character split by the cut so that the text stays valid.
      size_t keep = content.size();
      // Looks back up to 3 bytes, skipping continuation bytes. At a lead byte (0xC0 or more), keep
      // moves to it, and an ASCII byte stops with nothing dropped. If the text ends 0xE2 0x82, the
      // first two bytes of a three-byte character, keep is size-2.
      for (size_t back = 1; back <= 3 && back <= content.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(content[content.size() - back]);
        if ((c & 0xC0) == 0x80) continue;
        if (c >= 0xC0) keep = content.size() - back;
        break;
      }
      // The validity test keeps a final character that was cut exactly at its end.
      if (!base::ValidUTF8(content)) content.resize(keep);
    }
    if (!base::ValidUTF8(content)) return NewError("binary file; inspect it with shell instead");
    // Lines are counted, and only those written are looked at: a large file
    // is not split into strings for the few hundred lines it shows.
    const std::string_view text = content;
    // A trailing newline adds an empty last line: "a\nb\n" gives n=3. Empty content gives n=1, so
    // one empty numbered line is printed.
    int64_t n = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    int64_t first = a.value.offset < 1 ? 1 : a.value.offset;
    int64_t count = a.value.limit < 1 ? 800 : a.value.limit;
    // first + count - 1 can pass INT64_MAX: compare the count with the lines left instead.
    int64_t last = first > n ? first - 1 : (count > n - first ? n : first + count - 1);
    std::string out;
    char num[32];
    size_t pos = 0;     // the start of line i
    if (first <= last)  // then first is a line of the file
      for (int64_t i = 1; i < first; ++i) pos = text.find('\n', pos) + 1;
    for (int64_t i = first; i <= last; ++i) {
      // The last line may have no newline. min then ends it at the end of the text.
      size_t nl = std::min(text.find('\n', pos), text.size());
      // The number is right-aligned to six places and followed by a tab, for example "    42\t".
      std::snprintf(num, sizeof num, "%6lld\t", static_cast<long long>(i));
      out += num;
      out += text.substr(pos, nl - pos);
      out += '\n';
      pos = nl + 1;
    }
    // Reached only when the offset lies beyond the lines of a cut read.
    if (out.empty() && wasCut)
      // Lines beyond the cut were never read: they may well exist.
      out = "(offset " + std::to_string(first) + " is past the part that was read, which ends at line " +
            std::to_string(n) + ")\n";
    if (out.empty())
      out = "(empty file)";
    else if (last < n)
      out += "... " + std::to_string(n - last) + " more lines (use offset=" + std::to_string(last + 1) + ")\n";
    // out is never empty here, so out.back() is valid.
    if (wasCut)
      out += std::string(out.back() == '\n' ? "" : "\n") + "[file cut: it is larger than " +
             std::to_string(kMaxFileSize) + " bytes and only the lines above were read; inspect the rest with shell]\n";
    item.exit_code = 0;
    // The whole output, note and trailers included, is capped at kReadOutputLimit code points.
    return truncate(out, kReadOutputLimit);
  }
};

// ---- write_file and edit_file ----

void fillChange(Item& item, const std::string& path) {
  // Before the write, the change is marked Update with an empty diff. storeChange then sets the
  // real kind and diff.
  item.type = ItemType::FileChange;
  item.changes = {agent::FileChange{path, agent::ToWire(agent::ChangeKind::Update), ""}};
}

void storeChange(Item& item, const WriteResult& w) {
  // If Begin left no entry, one with an empty path is added. Only the first entry is ever updated.
  if (item.changes.empty()) item.changes.emplace_back();
  item.changes[0].kind = w.kind;
  item.changes[0].diff = KeptDiff(w.diff);
}

class WriteFileTool : public ToolBase {
 public:
  using ToolBase::ToolBase;
  ToolSpec Spec() const override {
    return {"write_file",
            "Create or overwrite a file in the sandbox with the full content. Parent directories are created.",
            schema({{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"})};
  }
  Error Begin(const ToolCall& call, Item& item) override {
    auto a = decoded<WriteArgs>(call);
    if (a.err) return a.err;
    if (blank(a.value.path)) return NewError("path is required");
    fillChange(item, a.value.path);
    return nullptr;
  }
  Result<std::string> Run(const Ctx& ctx, const agent::ToolScope& scope, const ToolCall& call, Item& item,
                          const agent::OutputFn&) override {
    auto a = decoded<WriteArgs>(call);
    if (a.err) return a.err;
    auto ws = env_->sandbox(scope);
    if (ws.err) return ws.err;
    // The checkpoint runs before the file is written.
    env_->runCheckpoint(ctx, ws.value, scope.turn_id);
    auto w = bounded(ctx, env_->file_limit,
                     [&](const Ctx& c) { return env_->client->WriteFile(c, ws.value, a.value.path, a.value.content); });
    if (w.err) return w.err;
    storeChange(item, w.value);
    // The message says "created" only when the change kind is Add. Line count is newlines + 1, so
    // empty content reports 1 line.
    return std::string(agent::IsWord(w.value.kind, agent::ChangeKind::Add) ? "created " : "updated ") + a.value.path +
           " (" + std::to_string(countLF(a.value.content) + 1) + " lines)";
  }
};

class EditFileTool : public ToolBase {
 public:
  using ToolBase::ToolBase;
  ToolSpec Spec() const override {
    return {"edit_file",
            "Replace an exact string in a file. old_string must match exactly once (include surrounding lines to make "
            "it unique) unless replace_all is true.",
            schema({{"path", prop("string")},
                    {"old_string", prop("string")},
                    {"new_string", prop("string")},
                    {"replace_all", prop("boolean")}},
                   {"path", "old_string", "new_string"})};
  }
  Error Begin(const ToolCall& call, Item& item) override {
    auto a = decoded<EditArgs>(call);
    if (a.err) return a.err;
    // Run relies on this refusal of an empty old_string, because its search loop advances by
    // old_string's length.
    if (blank(a.value.path) || a.value.old_string.empty()) return NewError("path and old_string are required");
    fillChange(item, a.value.path);
    return nullptr;
  }
  Result<std::string> Run(const Ctx& ctx, const agent::ToolScope& scope, const ToolCall& call, Item& item,
                          const agent::OutputFn&) override {
    auto a = decoded<EditArgs>(call);
    if (a.err) return a.err;
    const EditArgs& e = a.value;
    auto ws = env_->sandbox(scope);
    if (ws.err) return ws.err;
    auto data =
        bounded(ctx, env_->file_limit, [&](const Ctx& c) { return env_->client->ReadFile(c, ws.value, e.path); });
    if (data.err) return data.err;
    // Writing back a cut read would lose the end of the file.
    if (cut(data.value))
      return NewError(e.path + " is larger than " + std::to_string(kMaxFileSize) +
                      " bytes; edit_file cannot change it without losing data, use shell instead");
    // Runs only once the read succeeded and the file is whole, before the search.
    env_->runCheckpoint(ctx, ws.value, scope.turn_id);
    const std::string& content = data.value;
    std::vector<size_t> at;
    // The search resumes after each match, so matches never overlap: "aaaa" with "aa" matches at 0
    // and 2 but not at 1.
    for (size_t pos = content.find(e.old_string); pos != std::string::npos;
         pos = content.find(e.old_string, pos + e.old_string.size()))
      at.push_back(pos);
    if (at.empty()) return NewError("old_string not found; read_file and copy the exact text, including whitespace");
    if (at.size() > 1 && !e.replace_all)
      return NewError("old_string matches " + std::to_string(at.size()) +
                      " times; add surrounding lines to make it unique or set replace_all");
    std::string result;
    // The reserve is an estimate; the exact size is the content size minus k old strings plus k
    // new strings.
    result.reserve(content.size() + at.size() * e.new_string.size());
    size_t prev = 0;
    // With "x=1; x=1", old "x=1", new "y" and replace_all, the matches are {0,5} and the result is
    // "y; y".
    for (size_t pos : at) {
      result.append(content, prev, pos - prev);
      result += e.new_string;
      prev = pos + e.old_string.size();
    }
    result.append(content, prev, std::string::npos);
    auto w = bounded(ctx, env_->file_limit,
                     [&](const Ctx& c) { return env_->client->WriteFile(c, ws.value, e.path, result); });
    if (w.err) return w.err;
    storeChange(item, w.value);
    // Without replace_all, reaching this line means exactly one match, so n is the number replaced
    // either way.
    size_t n = e.replace_all ? at.size() : 1;
    return "edited " + e.path + " (" + std::to_string(n) + " replacement(s))";
  }
};

// ---- preview ----

class PreviewTool : public ToolBase {
 public:
  using ToolBase::ToolBase;
  ToolSpec Spec() const override {
    return {"preview",
            "Show a web server running in the sandbox to the user and get its public URL. The server must listen on "
            "0.0.0.0 at that port. Returns the URL and the current HTTP status.",
            schema({{"port", prop("integer")}, {"title", prop("string", "Short label, e.g. the app name")}}, {"port"})};
  }
  Error Begin(const ToolCall& call, Item& item) override {
    auto a = decoded<PreviewArgs>(call);
    if (a.err) return a.err;
    // Privileged ports are refused. Run relies on this range, so its cast to int does not narrow.
    if (a.value.port < 1024 || a.value.port > 65535) return NewError("port must be between 1024 and 65535");
    item.type = ItemType::Artifact;
    item.kind = ToWire(Artifact::Preview);
    // A blank title becomes, for example, "Preview :3000".
    item.title = blank(a.value.title) ? "Preview :" + std::to_string(a.value.port) : a.value.title;
    return nullptr;
  }
  Result<std::string> Run(const Ctx& ctx, const agent::ToolScope& scope, const ToolCall& call, Item& item,
                          const agent::OutputFn&) override {
    auto a = decoded<PreviewArgs>(call);
    if (a.err) return a.err;
    auto ws = env_->sandbox(scope);
    if (ws.err) return ws.err;
    return env_->answerPreview(ctx, static_cast<int>(a.value.port), ws.value, item);
  }
};

// Appended right after "HTTP <status>" in both answerPreview variants.
const char* const kPreviewSeen = " from the server. The user now sees this page in the preview panel.";

}  // namespace

// A status of 0 from the probe means nothing answered. The sandbox name is not needed locally.
std::string LocalEnv::answerPreview(const Ctx& ctx, int port, const std::string&, Item& item) const {
  PreviewProbe p = preview(ctx, port);
  item.url = p.url;
  if (p.status != 0) return p.url + "\nHTTP " + std::to_string(p.status) + kPreviewSeen;
  return p.url + "\nWARNING: nothing answers on port " + std::to_string(port) +
         " yet. Check the server log, then call preview again.";
}

std::string RemoteEnv::answerPreview(const Ctx& ctx, int port, const std::string& sandbox, Item& item) const {
  std::string ps = std::to_string(port);
  std::string url = PreviewURL(port, sandbox);
  item.url = url;
  ExecRequest req;
  // curl runs inside the sandbox against loopback and prints only the status code, which is "000"
  // when nothing connects. "|| true" keeps the exit code zero.
  req.command = "curl -s -o /dev/null -m 20 -w '%{http_code}' http://127.0.0.1:" + ps + "/ || true";
  // The 30-second exec limit is longer than curl's own 20-second limit, so curl gives up first.
  req.timeout = 30;
  std::string got;
  (void)bounded(ctx, std::chrono::seconds(req.timeout) + exec_grace, [&](const Ctx& c) {
    return client->Exec(c, sandbox, req, [&](const std::string& piece) { got += piece; });
  });
  std::string status = base::TrimSpace(got);
  if (status.empty() || status == "000")
    return url + "\nWARNING: nothing answers on port " + ps +
           " yet. Check the server log, make sure it binds 0.0.0.0, then call preview again.";
  return url + "\nHTTP " + status + kPreviewSeen;
}

namespace {

// ---- show_file ----

class ShowFileTool : public ToolBase {
 public:
  using ToolBase::ToolBase;
  ToolSpec Spec() const override {
    return {"show_file",
            "Shows a sandbox file to the user as an artifact card in the chat; they can open it in the side panel. "
            "Renders HTML pages, images, video, audio, PDF, Markdown and code. For a page about to be written, call "
            "this first with prepare=true (the user sees a loading card), write the file, then call it again with "
            "the same path to reveal it. HTML is shown standalone: inline its CSS and JS, or load them from a CDN; "
            "sibling files are not served. Max 4 MB.",
            schema({{"path", prop("string")},
                    {"title", prop("string", "Short label for the card")},
                    {"prepare", prop("boolean", "Show a loading card before the file exists")}},
                   {"path"})};
  }
  // Run uses item.path, item.kind and item.action instead of the arguments, so Begin must run
  // first. A trailing slash names a directory and is refused.
  Error Begin(const ToolCall& call, Item& item) override {
    auto a = decoded<ShowArgs>(call);
    if (a.err) return a.err;
    std::string p = workspacePath(a.value.path);
    if (p.empty() || p.back() == '/') return NewError("path must name a file");
    item.type = ItemType::Artifact;
    item.kind = ArtifactKind(p);
    item.path = p;
    std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    item.title = blank(a.value.title) ? name : a.value.title;
    if (a.value.prepare) item.action = agent::ToWire(agent::Action::Prepare);
    return nullptr;
  }
  Result<std::string> Run(const Ctx& ctx, const agent::ToolScope& scope, const ToolCall&, Item& item,
                          const agent::OutputFn&) override {
    const std::string& p = item.path;
    // A prepare call returns without touching the sandbox.
    if (agent::IsWord(item.action, agent::Action::Prepare))
      return "Loading card shown. Write " + p + ", then call show_file with the same path.";
    auto ws = env_->sandbox(scope);
    if (ws.err) return ws.err;
    auto slash = p.rfind('/');
    // "site/index.html" gives dir "site" and name "index.html". "a.md" gives an empty dir, which
    // is listed as ".".
    std::string dir = slash == std::string::npos ? "" : p.substr(0, slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    auto l = bounded(ctx, env_->file_limit,
                     [&](const Ctx& c) { return env_->client->List(c, ws.value, blank(dir) ? "." : dir); });
    if (l.err) return base::WrapText(l.err, "cannot read " + p + ": " + base::Text(l.err));
    // Entries are matched by exact name, and the first match decides the answer.
    for (const auto& e : l.value.entries) {
      if (e.name != name) continue;
      if (agent::IsWord(e.type, EntryType::Dir)) return NewError(p + " is a directory");
      if (e.size > kMaxFileSize)
        return NewError(p + " is " + std::to_string(e.size) + " bytes; artifacts are limited to " +
                        std::to_string(kMaxFileSize) + " bytes, compress or shrink it");
      return "Shown " + p + " (" + item.kind + "). The user sees it as a card; do not repeat its contents.";
    }
    // A truncated listing may omit the file, so it is read directly. A missing file then maps to
    // the same "does not exist" message.
    if (l.value.truncated) {
      // The listing stopped before the end of a large folder: look the one file up.
      auto data = bounded(ctx, env_->file_limit, [&](const Ctx& c) { return env_->client->ReadFile(c, ws.value, p); });
      if (data.err) {
        if (base::Is(data.err, ErrFileNotFound)) return NewError(p + " does not exist; write it first");
        return base::WrapText(data.err, "cannot read " + p + ": " + base::Text(data.err));
      }
      int64_t size = static_cast<int64_t>(data.value.size());
      if (size > kMaxFileSize)
        return NewError(p + " is more than " + std::to_string(kMaxFileSize) + " bytes; artifacts are limited to " +
                        std::to_string(kMaxFileSize) + " bytes, compress or shrink it");
      return "Shown " + p + " (" + item.kind + "). The user sees it as a card; do not repeat its contents.";
    }
    // A complete listing without the name means the file is absent.
    return NewError(p + " does not exist; write it first");
  }
};

}  // namespace

Result<std::shared_ptr<RemoteEnv>> NewRemoteEnv(const std::string& url, const std::string& token,
                                                const std::string& secret, const std::string& previewDomain) {
  // ID hashes every thread id with this secret, so a remote env is never built without one.
  if (secret.empty()) return NewError("a secret is required for sandbox identifiers");
  auto c = Client::New(url, token);
  if (c.err) return c.err;
  auto env = std::make_shared<RemoteEnv>();
  env->client = c.value;
  env->secret = secret;
  env->preview_domain = previewDomain;
  return env;
}

// All six tools share one env, and each key matches its tool's Spec name. Existing entries under
// these keys are replaced.
void Register(agent::Tools& tools, const std::shared_ptr<const Env>& env) {
  tools["shell"] = std::make_shared<ShellTool>(env);
  tools["read_file"] = std::make_shared<ReadFileTool>(env);
  tools["write_file"] = std::make_shared<WriteFileTool>(env);
  tools["edit_file"] = std::make_shared<EditFileTool>(env);
  tools["preview"] = std::make_shared<PreviewTool>(env);
  tools["show_file"] = std::make_shared<ShowFileTool>(env);
}

}  // namespace pelmora::sandbox
