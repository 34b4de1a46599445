/*
 * Builds the memory section of the system text and the text side of automatic memory. memoryBlock
 * reads each scope's files from the bank, embeds the index cut by indexHead, and lists topic files
 * with their memoryDescription. For automatic memory, autoMemoryRequest fills kAutoMemoryTemplate
 * with the user and project indexes and the exchange. parseAutoOps reads the model's JSON reply,
 * and applyAutoOp turns one op into a new MEMORY.md written through AgentMemory::putMemory, so the
 * file rules apply. The functions hold no state between calls and list the bank afresh each time.
 */
#include "agent/memory/prompt.h"

#include "agent/engine.h"
#include "agent/memory/tool.h"
#include "base/log.h"
#include "base/text.h"

namespace pelmora::agent {

// The team line is not part of this text; memoryBlock appends kMemoryTeamNote only when the
// conversation has a team key.
const char* const kMemoryIntro =
    "# Memory\n"
    "You have persistent memory that carries across conversations, as Markdown files you manage with the memory "
    "tool.\n"
    "- /memories/user/ is about this user and applies everywhere: who they are, their preferences, how you should "
    "work, corrections given.\n"
    "- /memories/project/ is about the current project only: goals, decisions, conventions, where things live. "
    "Everyone on the project shares it.\n"
    "Save when the user asks you to remember something, corrects you, states a lasting preference, or a decision is "
    "made that will matter later. Never save secrets, one-off task details, or anything that can be derived again "
    "from files or the web.\n"
    "MEMORY.md of each scope is the index and is loaded below. Keep it short: one line per fact, or a pointer to a "
    "topic file. Put longer notes in topic files whose first line is \"description: <when to read this>\"; view "
    "those when relevant.\n"
    "Update or remove an existing entry instead of adding a duplicate, delete entries that turn out to be wrong, "
    "and apply memory silently, without announcing it.";

const char* const kMemoryNoProject = "\nThis conversation is not in a project, so /memories/project/ is unavailable.";
const char* const kMemoryTeamNote =
    "\n- /memories/team/ is shared with every member of this team: team conventions, shared decisions, glossary. "
    "Write there only what the whole team should know.";
// Starts with a newline because it is appended directly after the last kept index line.
const char* const kMemoryTruncated = "\n[index truncated; keep MEMORY.md short and move details to topic files]";

// The three "%s" are filled in order (indexes, user text, reply) by splitting the text in
// autoMemoryRequest, not by printf formatting.
const char* const kAutoMemoryTemplate =
    "You maintain the long-term memory of an AI assistant about its user. Decide whether anything in the exchange "
    "below should be remembered in future conversations.\n"
    "Only lasting and reusable information counts: who the user is; preferences such as language, style, tools "
    "and how they like to work; corrections to the assistant's behaviour; decisions that will matter later; where "
    "important resources are.\n"
    "Skip anything temporary or specific to this one task, anything already in memory, secrets or credentials, and "
    "guesses. Most exchanges contain nothing worth saving.\n"
    "Use the \"project\" scope only for facts about the current project; everything about the person belongs to "
    "\"user\".\n"
    "\n"
    "%s\n"
    "Exchange:\n"
    "USER: %s\n"
    "\n"
    "ASSISTANT: %s\n"
    "\n"
    "Reply with JSON only, no prose:\n"
    "{\"ops\":[]}\n"
    "or ops of these forms (at most 3):\n"
    "{\"scope\":\"user\",\"op\":\"add\",\"text\":\"- one concise line, in the user's language\"}\n"
    "{\"scope\":\"user\",\"op\":\"replace\",\"old\":\"an exact existing line\",\"new\":\"the corrected line, or "
    "empty to delete it\"}";

namespace {
// Index cut for the model: at most 200 lines, then at most 25600 bytes.
constexpr size_t kIndexLines = 200;
constexpr size_t kIndexBytes = 25600;
// Descriptions are clipped to 160 characters, each side of the exchange to 4000, and an
// automatically added or replacing line to 300.
constexpr size_t kDescriptionRunes = 160;
constexpr size_t kAutoTextRunes = 4000;
constexpr size_t kAutoLineRunes = 300;

// The longest prefix of at most n bytes that ends on a character boundary.
std::string utf8Prefix(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = 0;
  while (end < s.size()) {
    size_t len = 1;
    base::DecodeRune(s, end, &len);
    if (end + len > n) break;
    end += len;
  }
  return s.substr(0, end);
}

std::string indexOf(const std::vector<MemoryFile>& files) {
  for (const auto& f : files)
    if (f.path == kMemoryIndex) return f.content;
  return "";
}

// Counts non-overlapping matches, because the search resumes after each match: "aaa" holds "aa"
// once.
size_t countOf(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

// Only the first occurrence changes; an absent text leaves s as it is.
void replaceFirst(std::string& s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}
}  // namespace

// The whole index is trimmed first, then cut to 200 lines, then to 25600 bytes on a character
// boundary. The marker is appended once, whichever cut applied. For example, 250 short lines give
// the first 200 plus the marker.
std::string indexHead(const std::string& index) {
  std::vector<std::string> lines = base::Split(base::TrimSpace(index), "\n");
  const bool more = lines.size() > kIndexLines;
  if (more) lines.resize(kIndexLines);
  std::string head = base::JoinStrings(lines, "\n");
  if (head.size() > kIndexBytes) return utf8Prefix(head, kIndexBytes) + kMemoryTruncated;
  if (more) return head + kMemoryTruncated;
  return head;
}

std::string memoryDescription(const std::string& content) {
  // Walks the lines in place: topic files run to 32 KB and every turn reads all of them.
  auto eachLine = [&content](auto&& fn) {
    for (size_t at = 0, n = 0;; ++n) {
      size_t nl = content.find('\n', at);
      std::string_view line(content.data() + at, (nl == std::string::npos ? content.size() : nl) - at);
      if (fn(base::TrimSpace(line), n)) return;
      if (nl == std::string::npos) return;
      at = nl + 1;
    }
  };
  std::string out;
  bool found = false;
  eachLine([&](const std::string& l, size_t n) {
    // Returning true stops the walk, so a description on the tenth line or later is ignored.
    if (n >= 9) return true;
    if (l.starts_with("description:")) {
      out = base::TrimSpace(std::string_view(l).substr(12));
      found = true;
      return true;
    }
    return false;
  });
  if (!found)
    eachLine([&](const std::string& l, size_t) {
      if (!l.starts_with("#")) return false;
      size_t k = l.find_first_not_of('#');
      // Only leading hashes are stripped: "## Deep heading ##" gives "Deep heading ##".
      out = k == std::string::npos ? "" : base::TrimSpace(std::string_view(l).substr(k));
      return true;
    });
  return base::clip(out, kDescriptionRunes);
}

// Scopes appear in the order user, project, team. The project note replaces the project scope when
// there is no project. A scope whose listing fails is logged and left out entirely, heading
// included.
std::string memoryBlock(Agent& agent, const std::string& user, const agent::Thread& thread) {
  AgentMemory mem(agent);
  MemoryBank* bank = mem.bank();
  if (!bank || !agent.memorySettings(user).inject) return "";
  std::string out = kMemoryIntro;
  std::vector<MemoryKey> keys{MemoryKey{user, "", ""}};
  if (!thread.project_id.empty()) keys.push_back(MemoryKey{user, thread.project_id, ""});
  auto team = mem.teamKey(user, thread);
  if (team) keys.push_back(*team);
  if (thread.project_id.empty()) out += kMemoryNoProject;
  if (team) out += kMemoryTeamNote;
  for (const auto& key : keys) {
    auto files = bank->ListMemory(key);
    if (files.err) {
      base::LogWarn("agent memory list", {{"err", base::Text(files.err)}});
      continue;
    }
    std::string scope = key.Scope();
    std::string title = scope;
    // Upper-cases the first byte of the scope word, so "user" becomes "User".
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    out += "\n\n## " + title + " memory\n";
    const std::string indexPath = memoryURI(scope, kMemoryIndex);
    const std::string index = indexOf(files.value);
    // An index holding only whitespace is reported as empty.
    if (!base::TrimSpace(index).empty())
      out += "<memory path=" + quoteText(indexPath) + ">\n" + indexHead(index) + "\n</memory>\n";
    else
      out += indexPath + " is empty.\n";
    std::vector<std::string> topics;
    for (const auto& f : files.value) {
      // Topic lines keep the bank's listing order, which sorts names by bytes.
      if (f.path == kMemoryIndex) continue;
      std::string line = "- " + memoryURI(scope, f.path);
      std::string desc = memoryDescription(f.content);
      if (!desc.empty()) line += ": " + desc;
      topics.push_back(std::move(line));
    }
    if (!topics.empty()) out += "Topic files (view when relevant):\n" + base::JoinStrings(topics, "\n") + "\n";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Takes the span from the first "{" to the last "}", so prose around the JSON is tolerated. A
// parse failure, a non-object, or a missing or non-array "ops" gives no ops.
std::vector<autoOp> parseAutoOps(const std::string& reply) {
  size_t open = reply.find('{'), close = reply.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) return {};
  auto parsed = base::Parse(std::string_view(reply).substr(open, close - open + 1));
  if (parsed.err || !parsed.value.is_object()) return {};
  const Json* ops = base::Member(parsed.value, "ops");
  if (!ops || !ops->is_array()) return {};
  std::vector<autoOp> out;
  for (const auto& o : *ops) {
    autoOp op;
    base::JsonReader r(o);
    r.Str("scope", op.scope).Str("op", op.op).Str("text", op.text).Str("old", op.old).Str("new", op.new_);
    // One op with a badly typed member discards every op of the reply.
    if (r.err()) return {};
    out.push_back(std::move(op));
  }
  return out;
}

// Each call lists the bank anew, so successive ops in one reply see the index written by the
// previous op.
Error applyAutoOp(Agent& agent, const MemoryKey& key, const autoOp& op) {
  AgentMemory mem(agent);
  MemoryBank* bank = mem.bank();
  if (!bank) return ErrMemoryDisabled;
  auto files = bank->ListMemory(key);
  if (files.err) return files.err;
  const std::string index = indexOf(files.value);
  std::string next;
  if (op.op == "add") {
    std::string text = base::TrimSpace(base::clip(op.text, kAutoLineRunes));
    if (text.empty()) return nullptr;
    // The duplicate check is a plain substring search of the index with any leading "- " removed.
    // Adding "- Prefers tabs" is skipped when the index already has "- Prefers tabs and spaces".
    std::string fact = text.starts_with("- ") ? text.substr(2) : text;
    if (index.find(fact) != std::string::npos) return nullptr;
    std::string line = text.starts_with("-") ? text : "- " + text;
    // An empty index starts as "# Memory". Trailing line breaks are stripped before appending, so
    // "# Memory\n- a\n\n" plus "b" becomes "# Memory\n- a\n- b\n".
    std::string head = base::TrimSpace(index).empty() ? std::string("# Memory\n") : index;
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    next = head + "\n" + line + "\n";
  } else if (op.op == "replace") {
    std::string old = base::TrimSpace(op.old);
    // The old text must occur exactly once; otherwise the op is dropped without an error.
    if (old.empty() || countOf(index, old) != 1) return nullptr;
    std::string repl = base::TrimSpace(base::clip(op.new_, kAutoLineRunes));
    next = index;
    if (!repl.empty()) {
      replaceFirst(next, old, repl);
    } else {
      // An empty replacement deletes the line together with its newline. Because the old text
      // occurs once, the second call acts only when that line had no trailing newline.
      replaceFirst(next, old + "\n", "");
      replaceFirst(next, old, "");
    }
  } else {
    // Any other op word is ignored without an error.
    return nullptr;
  }
  // putMemory applies the 32768-byte limit, and an unchanged index writes nothing.
  return mem.putMemory(key, kMemoryIndex, next, ToWire(MemoryAuthor::Auto)).err;
}

std::string autoMemoryRequest(Agent& agent, const std::string& user, const agent::Thread& thread,
                              const std::string& userText, const std::string& reply) {
  // Without a bank, every scope is shown as "(empty)". The team scope is never offered to
  // automatic memory.
  MemoryBank* bank = AgentMemory(agent).bank();
  std::vector<std::pair<std::string, MemoryKey>> scopes{{ToWire(MemoryScope::User), MemoryKey{user, "", ""}}};
  if (!thread.project_id.empty())
    scopes.push_back({ToWire(MemoryScope::Project), MemoryKey{user, thread.project_id, ""}});
  std::string indexes;
  for (const auto& [scope, key] : scopes) {
    std::string index;
    if (bank) {
      auto files = bank->ListMemory(key);
      if (files.ok()) index = base::TrimSpace(indexOf(files.value));
    }
    if (index.empty()) index = "(empty)";
    indexes += "Current " + scope + " memory (MEMORY.md):\n" + indexHead(index) + "\n\n";
  }
  if (thread.project_id.empty()) indexes += "This conversation is not in a project: use only user scope.\n";
  // Fill the placeholders in order; the filled-in texts are never scanned again.
  const std::vector<std::string> parts = base::Split(kAutoMemoryTemplate, "%s");
  const std::string fills[] = {indexes, base::clip(userText, kAutoTextRunes), base::clip(reply, kAutoTextRunes)};
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += (i - 1 < 3 ? fills[i - 1] : std::string()) + parts[i];
  return out;
}

}  // namespace pelmora::agent
