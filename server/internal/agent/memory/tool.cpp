/*
 * Runs the model's memory tool. memoryRun cleans the path and treats "/memories" itself as a
 * request for every scope listing. Any other path goes through parseMemoryPath, which turns it
 * into a bank key and a flat file name. The key's files are listed once, and whether the named
 * file is present is recorded in a Target. The parsed command then goes to one handler, which
 * checks that snapshot and writes through AgentMemory or the bank. Each handler returns a
 * MemoryOutcome holding either text with an optional FileChange, or an error.
 */
#include "agent/memory/tool.h"

#include <cstdio>

#include "agent/engine.h"
#include "agent/memory/diff.h"
#include "base/text.h"
#include "base/words.h"

namespace pelmora::agent {

namespace {
Error fail(std::string text) { return base::NewError(std::move(text)); }

// Trims spaces and drops one trailing slash, so " /memories" and "/memories/" both compare equal
// to "/memories"; "/memories//" keeps one slash.
std::string cleanPath(const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Counts non-overlapping matches because the search resumes after each one, so "aa" in "aaaa"
// counts 2, not 3. sub must not be empty, since an empty sub never moves the position; strReplace
// checks for this before calling.
size_t countOf(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

// Linear search by exact path; the pointer points into files and is valid only while that vector
// lives and is unchanged.
const MemoryFile* findFile(const std::vector<MemoryFile>& files, const std::string& name) {
  for (const auto& f : files)
    if (f.path == name) return &f;
  return nullptr;
}
}  // namespace

namespace {
// Code points that are not shown as themselves inside quotes: controls,
// separators other than the ASCII space, format characters, private use and
// non-characters.
bool unprintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return true;
  switch (r) {
    case 0xa0:
    case 0xad:
    case 0x61c:
    case 0x6dd:
    case 0x70f:
    case 0x180e:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff: return true;
    default: break;
  }
  // The mask test matches the last two code points of each plane, e.g. 0x1fffe and 0x1ffff.
  // Anything from 0xf0000 up is always escaped, which the test pins with \U000f0000.
  return (r >= 0x600 && r <= 0x605) || (r >= 0x2000 && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2060 && r <= 0x206f) || (r >= 0xe000 && r <= 0xf8ff) || (r >= 0xfff9 && r <= 0xfffb) ||
         (r >= 0xfdd0 && r <= 0xfdef) || (r & 0xfffe) == 0xfffe || r >= 0xf0000;
}
}  // namespace

// Walks the input one UTF-8 sequence at a time. DecodeRune gives the code point and its byte
// length, and i moves by that length, so a multi-byte character is copied or escaped as one unit.
std::string quoteText(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = base::DecodeRune(s, i, &len);
    unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[16];
    // A replacement rune of length 1 from a byte >= 0x80 is an undecodable byte and is shown as
    // \xNN, e.g. "\xff". A real U+FFFD in the input decodes with length 3 and is copied as is, as
    // the test's last case expects.
    if (r == base::kReplacement && len == 1 && c >= 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i += len;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Controls left over after the named escapes, and 0x7f, get two hex digits, e.g. byte 1
        // becomes \x01.
        if (r < 0x20 || r == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if (unprintable(r)) {
          std::snprintf(buf, sizeof buf, r < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        } else {
          // Printable characters are copied as their own len bytes, so valid UTF-8 passes through
          // unchanged.
          out.append(s, i, len);
        }
    }
    i += len;
  }
  return out + "\"";
}

static const std::string* word(MemoryCommand c) {
  static const std::string w[] = {"view", "create", "str_replace", "insert", "delete", "rename"};
  switch (c) {
    case MemoryCommand::View: return &w[0];
    case MemoryCommand::Create: return &w[1];
    case MemoryCommand::StrReplace: return &w[2];
    case MemoryCommand::Insert: return &w[3];
    case MemoryCommand::Delete: return &w[4];
    case MemoryCommand::Rename: return &w[5];
  }
  return nullptr;
}
const std::string& ToWire(MemoryCommand c) { return base::WordOf(c); }
std::optional<MemoryCommand> ParseMemoryCommand(std::string_view w) { return base::ParseWord<MemoryCommand>(w); }

// The tests expect a non-string command or a string-typed insert_line to fail decoding, and such a
// call then produces no memory item.
Error decodeMemoryArgs(const Json& args, memoryArgs& out) {
  base::JsonReader r(args);
  r.Str("command", out.command)
      .Str("path", out.path)
      .Str("file_text", out.file_text)
      .Str("old_str", out.old_str)
      .Str("new_str", out.new_str)
      .Int("insert_line", out.insert_line)
      .Str("insert_text", out.insert_text)
      .Str("new_path", out.new_path);
  return r.err();
}

// Builds the JSON Schema the model sees. It has eight properties: all are strings except the
// integer insert_line. Only command and path are required, and what each property means for each
// command is carried in its description.
ToolSpec memoryToolSpec() {
  auto str = [](const char* desc) {
    Json j = Json::object();
    j["type"] = "string";
    j["description"] = desc;
    return j;
  };
  Json props = Json::object();
  Json command = Json::object();
  command["type"] = "string";
  Json words = Json::array();
  // The offered command words come from ToWire for each value EachWord yields, rather than being
  // written out here.
  base::EachWord<MemoryCommand>([&](MemoryCommand c) { words.push_back(ToWire(c)); });
  command["enum"] = std::move(words);
  props["command"] = command;
  props["path"] = str("file or directory path under /memories");
  props["file_text"] = str("create: full file content");
  props["old_str"] = str("str_replace: exact text to replace, must occur once");
  props["new_str"] = str("str_replace: replacement text");
  Json line = Json::object();
  line["type"] = "integer";
  line["description"] = "insert: line number to insert after (0 = top)";
  props["insert_line"] = line;
  props["insert_text"] = str("insert: text to insert");
  props["new_path"] = str("rename: destination path");
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = props;
  schema["required"] = Json::array({"command", "path"});
  return ToolSpec{"memory",
                  "Read and edit your persistent memory files. Paths: /memories (list all), /memories/user/<name>.md, "
                  "/memories/project/<name>.md, /memories/team/<name>.md (team projects only). Commands: view (file or "
                  "directory), create (write whole file), str_replace, insert, delete, rename.",
                  schema};
}

Result<MemoryPath> parseMemoryPath(const MemoryCaller& c, const std::string& path) {
  const std::string p = cleanPath(path);
  if (!p.starts_with("/memories/"))
    return Result<MemoryPath>(fail("path must start with /memories/user/, /memories/project/ or /memories/team/"));
  // "/memories/" is 10 characters long. The first segment after it is the scope and everything
  // after the next slash is the name, e.g. "/memories/user/a/b.md" gives "user" and "a/b.md",
  // which validMemoryPath then refuses.
  const std::string rest = p.substr(10);
  const size_t slash = rest.find('/');
  const std::string scope = rest.substr(0, slash);
  // With no slash after the scope, as in "/memories/user" once cleaned, the name is empty, meaning
  // the scope folder itself.
  const std::string name = slash == std::string::npos ? "" : rest.substr(slash + 1);
  MemoryPath out;
  auto known = ParseMemoryScope(scope);
  // The scope is quoted so odd characters reach the model escaped, e.g. us"er shows as "us\"er".
  if (!known) return Result<MemoryPath>(fail("unknown scope " + quoteText(scope) + "; use user, project or team"));
  switch (*known) {
    // User scope keys on the caller alone; the tests' team key instead carries the workspace id in
    // the third field, e.g. {user, "", "w1"}.
    case MemoryScope::User: out.key = MemoryKey{c.user, "", ""}; break;
    case MemoryScope::Project:
      if (c.thread.project_id.empty())
        return Result<MemoryPath>(fail("this conversation is not in a project; use /memories/user/"));
      out.key = MemoryKey{c.user, c.thread.project_id, ""};
      break;
    case MemoryScope::Team: {
      // Team scope is allowed only when teamKey returns a key for this user and thread; the tests
      // show a plain project thread refused here.
      auto team = AgentMemory(c.agent).teamKey(c.user, c.thread);
      if (!team)
        return Result<MemoryPath>(
            fail("this conversation is not in a team project; use /memories/user/ or /memories/project/"));
      out.key = *team;
      break;
    }
  }
  // The name is checked only after the scope, so a bad scope or a missing project is reported
  // first.
  if (!name.empty() && !validMemoryPath(name))
    return Result<MemoryPath>(fail("file names are flat and end in .md, like prefs.md"));
  out.name = name;
  return out;
}

// Renders one scope as a header with its file count, then one line per file. Each line gives the
// size in bytes, the first 10 characters of the RFC 3339 update time (the date), and the writer. A
// missing bank or a failed listing yields an empty string, so viewRoot skips that scope.
std::string listing(const MemoryCaller& c, const MemoryKey& key) {
  MemoryBank* bank = AgentMemory(c.agent).bank();
  if (!bank) return "";
  auto files = bank->ListMemory(key);
  if (files.err) return "";
  std::string out = "/memories/" + key.Scope() + "/ (" + std::to_string(files.value.size()) + " files)\n";
  for (const auto& f : files.value)
    out += "  " + f.path + "  " + std::to_string(f.content.size()) + " bytes  updated " +
           base::FormatRFC3339(f.updated_at).substr(0, 10) + " by " + f.updated_by + "\n";
  return out;
}

// Splitting on "\n" keeps a final empty piece, so "a\n" numbers two lines and "" numbers one.
// Numbers wider than four digits widen the field, e.g. "10000\t".
std::string numbered(const std::string& text) {
  std::string out;
  int n = 0;
  for (const auto& piece : base::Split(text, "\n")) {
    char num[16];
    std::snprintf(num, sizeof num, "%4d\t", ++n);
    out += num;
    out += piece;
    out += '\n';
  }
  return out;
}

namespace {

// One overload carries only an error; the other carries text and an optional change. failed turns
// a message into the error form.
MemoryOutcome outcome(Error err) {
  MemoryOutcome out;
  out.err = std::move(err);
  return out;
}

MemoryOutcome outcome(std::string text, std::optional<FileChange> change = std::nullopt) {
  MemoryOutcome out;
  out.text = std::move(text);
  out.change = std::move(change);
  return out;
}

MemoryOutcome failed(std::string text) { return outcome(fail(std::move(text))); }

// The scope folders' listings, for a view of "/memories" itself.
MemoryOutcome viewRoot(const MemoryCaller& c, const memoryArgs& a) {
  // Only view is allowed at the root. Each scope is parsed as the caller would parse it, and
  // scopes that fail, such as project outside a project, are left out silently, so a plain thread
  // sees only the user listing.
  if (!IsWord(a.command, MemoryCommand::View)) return failed("pick a scope: /memories/user/ or /memories/project/");
  MemoryOutcome out;
  for (MemoryScope scope : {MemoryScope::User, MemoryScope::Project, MemoryScope::Team}) {
    auto p = parseMemoryPath(c, "/memories/" + ToWire(scope));
    if (p.ok()) out.text += listing(c, p.value.key);
  }
  return out;
}

// What one command works on: the file its path names, as it was before.
struct Target {
  // These are references to objects owned by memoryRun's caller or its frame, so a Target must not
  // outlive that call.
  const MemoryCaller& c;
  const memoryArgs& a;
  AgentMemory& mem;
  MemoryKey key;
  std::string name;     // empty for a scope folder
  bool found = false;   // whether the file is there
  MemoryFile existing;  // the file, when found

  // The existence check: an error text, or empty when the file is there.
  std::string missing() const {
    // A folder path is refused before the existence check, so deleting "/memories/user" reports
    // "path must be a file".
    if (name.empty()) return "path must be a file";
    if (!found) return a.path + " does not exist";
    return "";
  }

  // Writes as the agent. An ErrInvalidRequest from the write becomes the combined size and count
  // message; any other error passes through unchanged.
  MemoryOutcome save(const std::string& content) const {
    auto put = mem.putMemory(key, name, content, ToWire(MemoryAuthor::Agent));
    if (put.err) {
      if (!base::Is(put.err, ErrInvalidRequest)) return outcome(put.err);
      // The limits are printed from kMaxMemoryBytes and kMaxMemoryFiles; the tests expect "32 KB"
      // and "100".
      char buf[96];
      std::snprintf(buf, sizeof buf, "file too large (max %zu KB) or too many files (max %zu)", kMaxMemoryBytes / 1024,
                    kMaxMemoryFiles);
      return failed(buf);
    }
    // An empty path in the result means the write changed nothing, e.g. a create with identical
    // text, so no FileChange is reported.
    if (put.value.path.empty()) return outcome("no change");
    return outcome("saved " + put.value.path, FileChange{put.value.path, put.value.action, put.value.diff});
  }
};

MemoryOutcome viewFile(const Target& t) {
  // A folder path lists the scope; a file path shows the snapshot content taken in memoryRun,
  // numbered.
  if (t.name.empty()) return outcome(listing(t.c, t.key));
  if (auto m = t.missing(); !m.empty()) return failed(m);
  return outcome(numbered(t.existing.content));
}

MemoryOutcome createFile(const Target& t) {
  // Create has no existence check, so it overwrites an existing file whole, which the tests see as
  // an "update" change.
  if (t.name.empty()) return failed("path must be a file");
  return t.save(t.a.file_text);
}

MemoryOutcome strReplace(const Target& t) {
  const memoryArgs& a = t.a;
  if (auto m = t.missing(); !m.empty()) return failed(m);
  // An empty old_str counts as zero matches, giving "not found" instead of a match everywhere.
  const size_t n = a.old_str.empty() ? 0 : countOf(t.existing.content, a.old_str);
  if (n == 0) return failed("old_str not found in " + a.path);
  if (n > 1) return failed("old_str occurs " + std::to_string(n) + " times; include more context to make it unique");
  std::string content = t.existing.content;
  // Exactly one match exists by this point, so find lands on it.
  content.replace(content.find(a.old_str), a.old_str.size(), a.new_str);
  return t.save(content);
}

MemoryOutcome insertLines(const Target& t) {
  const memoryArgs& a = t.a;
  if (auto m = t.missing(); !m.empty()) return failed(m);
  // Lines are the "\n"-split pieces, so "a\nB\nc" has 3 and insert_line may be 0 to 3. 0 puts the
  // text at the top and 3 puts it after the last line.
  std::vector<std::string> lines = base::Split(t.existing.content, "\n");
  if (a.insert_line < 0 || a.insert_line > static_cast<int64_t>(lines.size()))
    return failed("insert_line must be between 0 and " + std::to_string(lines.size()));
  std::string text = a.insert_text;
  // One trailing newline is dropped so "d\n" adds the single line "d" rather than also adding an
  // empty line. With insert_line 3, {a,B,c} becomes {a,B,c,d} and is saved as "a\nB\nc\nd".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> add = base::Split(text, "\n");
  lines.insert(lines.begin() + a.insert_line, add.begin(), add.end());
  return t.save(base::JoinStrings(lines, "\n"));
}

MemoryOutcome deleteFile(const Target& t) {
  if (auto m = t.missing(); !m.empty()) return failed(m);
  // Deletes through the bank, whose error reaches the model unchanged, e.g. "not found" when the
  // file vanished after the listing.
  if (Error err = t.mem.bank()->DeleteMemory(t.key, t.name, ToWire(MemoryAuthor::Agent))) return outcome(err);
  // The diff runs from the snapshot content to empty, so every removed line appears as a deletion.
  return outcome("deleted " + t.a.path, FileChange{memoryURI(t.key.Scope(), t.name), ToWire(ChangeKind::Delete),
                                                   lineDiff(t.existing.content, "")});
}

MemoryOutcome renameFile(const Target& t) {
  const memoryArgs& a = t.a;
  if (auto m = t.missing(); !m.empty()) return failed(m);
  // The destination is parsed like any path, so its scope errors are reported before the
  // same-scope rule.
  auto dest = parseMemoryPath(t.c, a.new_path);
  if (dest.err) return outcome(dest.err);
  if (!(dest.value.key == t.key) || dest.value.name.empty())
    return failed("rename stays within the same scope and needs a file name");
  // Any error from renameMemory, such as an existing destination in the tests, becomes one fixed
  // message. On success the change names the new path and carries no diff.
  if (t.mem.renameMemory(t.key, t.name, dest.value.name, ToWire(MemoryAuthor::Agent)))
    return failed("cannot rename to " + a.new_path);
  return outcome("renamed to " + a.new_path,
                 FileChange{memoryURI(t.key.Scope(), dest.value.name), ToWire(ChangeKind::Rename), ""});
}

}  // namespace

MemoryOutcome memoryRun(const MemoryCaller& c, const memoryArgs& a) {
  AgentMemory mem(c.agent);
  MemoryBank* bank = mem.bank();
  // Order of checks: disabled memory first, then the root path, then path parsing, and the command
  // word last. A bad path is therefore reported before an unknown command.
  if (!bank) return outcome(ErrMemoryDisabled);
  if (cleanPath(a.path) == "/memories") return viewRoot(c, a);
  auto parsed = parseMemoryPath(c, a.path);
  if (parsed.err) return outcome(parsed.err);
  Target t{c, a, mem, parsed.value.key, parsed.value.name, false, {}};
  // The key is listed once and the file is looked up in that snapshot. Handlers rely on found and
  // existing without reading again, so the bank can change before a handler writes, as the race
  // tests exercise.
  auto files = bank->ListMemory(t.key);
  if (files.err) return outcome(files.err);
  if (const MemoryFile* f = t.name.empty() ? nullptr : findFile(files.value, t.name)) {
    t.found = true;
    t.existing = *f;
  }
  auto cmd = ParseMemoryCommand(a.command);
  if (!cmd) return failed("unknown command " + quoteText(a.command));
  switch (*cmd) {
    case MemoryCommand::View: return viewFile(t);
    case MemoryCommand::Create: return createFile(t);
    case MemoryCommand::StrReplace: return strReplace(t);
    case MemoryCommand::Insert: return insertLines(t);
    case MemoryCommand::Delete: return deleteFile(t);
    case MemoryCommand::Rename: return renameFile(t);
  }
  // Reached only for a value outside the enum's named cases.
  return failed("unknown command " + quoteText(a.command));
}

}  // namespace pelmora::agent
