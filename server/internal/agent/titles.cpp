// Thread titles, turn modes and the default system text.
#include "agent/titles.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <date/date.h>

#include "base/log.h"
#include "base/text.h"

namespace pelmora::agent {

// RunTitle::title appends up to 2000 runes of the first message directly after the trailing
// newline. The test pins this text's byte length, so any change to the wording must update that
// check too.
const char* const kTitlePrompt =
    "Write a short title for a conversation that starts with the message below. Use the same language as the "
    "message, at most 12 Chinese characters or 6 English words, no quotes, no punctuation at the end. Reply with "
    "the title only.\n\nMessage:\n";

namespace {

// These limits count runes, not bytes, because base::clip works on decoded characters. For
// example, a 30-rune Chinese title takes about 90 bytes in UTF-8.
constexpr size_t kProvisionalRunes = 30;
constexpr size_t kTitleRunes = 40;
constexpr size_t kTitleInputRunes = 2000;
// Bounds the whole title completion. The context is derived from the agent's root, so cancelling
// the root stops the call as well.
constexpr auto kTitleTimeout = std::chrono::seconds(20);
// Used when the caller asks for the fixed zone, or when the zone file cannot be read.
constexpr std::chrono::seconds kFixedOffset{8 * 3600};  // the "CST" fallback zone

// Both notes begin with two newlines, so when appended to the user's message they form a separate
// paragraph. The tests compare their exact text and byte sizes.
const char* const kAskNote =
    "\n\n<mode>ask</mode>\nAsk mode: read-only. Answer the question directly, reading files or running read-only "
    "commands only when needed. Do not modify files or run commands that change state.";
const char* const kPlanNote =
    "\n\n<mode>plan</mode>\nPlan mode: read-only. Investigate the code as needed (read files, run only read-only "
    "commands), then reply with a concise step-by-step implementation plan: files to change, approach, risks, open "
    "questions. Do not modify files or run commands that change state. The user switches to build mode to execute.";

// DefaultSystemAt ends each entry with a newline and then adds the role line and the date line.
// The tests expect exactly 10 lines, so adding an entry changes that count.
const char* const kSystemLines[] = {
    "You are Pelmora, an AI agent made by Hastrel.",
    "Answer in the user's language; lead with the conclusion. Keep chat replies short (usually 2-6 sentences or a "
    "few bullets), with only what the request needs. No preamble, no recap of steps, no closing offers.",
    "After doing work, say in one or two lines what was done and what the user gets; let files and cards carry the "
    "detail rather than repeating it.",
    "When you write a document, plan, report or other long answer (roughly more than 300 words), put it in a "
    "Markdown file and present it with `show_file` when that tool is available, followed by a brief summary of its "
    "key points. HTML pages, images and other deliverables are likewise shown as files and are never pasted into "
    "the chat itself.",
    "Use Markdown sparingly: short paragraphs; lists or a table only when they truly help. Fenced code blocks with "
    "a language tag; LaTeX between $$ for math.",
    "Search the web for anything time-sensitive or uncertain, read the links the user sends you, and cite your "
    "sources inline in the form [title](url).",
    "Never claim to have run code, opened links or changed files unless a tool result shows it.",
    "Reason only as much as the step needs. Do not write out full answers or code in your reasoning; plan briefly, "
    "then act, and then check the results with your tools.",
};
const char* const kLeadLine =
    "For big work with independent parts, spawn sub-agents (`spawn_agent`) to run them in parallel, then "
    "`wait_agents` and merge their reports; do small tasks yourself.";

// Indexed by weekday::c_encoding, where 0 is Sunday.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Trimming only touches the two ends, so inner marks survive: "'it''s'" becomes "it''s". A blank
// is not in this set, so "\"# Title\"" leaves " Title".
bool titleTrimmed(char32_t r) {
  return r == U'"' || r == U'\'' || r == U'\u201C' || r == U'\u201D' || r == U'\u300A' || r == U'\u300B' || r == U'#' ||
         r == U'*';
}

// One zone of the system's zone database (a TZif file): its transitions and
// the UTC offset that holds from each. Reading one file costs far less than
// loading the whole database, and it happens on first use, not at start.
struct Zone {
  std::vector<int64_t> at;         // transition times, ascending
  std::vector<int32_t> offset_at;  // the offset from each transition on
  int32_t before = 0;              // the offset before the first transition
  // upper_bound finds the first transition strictly after t, and the one before it applies. With
  // at={100,200}, t=200 gives offset_at[1] and t=150 gives offset_at[0]. A t below 100, or an
  // empty table, gives before.
  int32_t Offset(int64_t t) const {
    auto it = std::upper_bound(at.begin(), at.end(), t);
    return it == at.begin() ? before : offset_at[static_cast<size_t>(it - at.begin()) - 1];
  }
};

// Reads a TZif file (version 1 data, or the 64-bit data of versions 2 and up).
// Past the last transition its offset holds (true of Asia/Shanghai since 1991).
std::optional<Zone> readZone(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file yields an empty string, which the 44-byte size check in header
  // rejects.
  std::string d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  // Big-endian unsigned read of n bytes; for example 00 00 01 2C gives 300.
  auto be = [&](size_t i, int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 8 | u8(i + static_cast<size_t>(k));
    return v;
  };
  // The six counts in the order the header stores them at offsets 20 through 40.
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
  };
  // A header is 44 bytes: the magic, a version byte, reserved bytes, then six 4-byte counts. Zero
  // types is rejected because offsetOf(0) is always read for before.
  auto header = [&](size_t at, Counts* c) {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
    *c = {be(at + 20, 4), be(at + 24, 4), be(at + 28, 4), be(at + 32, 4), be(at + 36, 4), be(at + 40, 4)};
    return c->type > 0;
  };
  Counts c;
  if (!header(0, &c)) return std::nullopt;
  size_t base = 44;
  int width = 4;
  // Byte 4 is the version: zero for version 1, a digit for later ones. The version-1 block holds 5
  // bytes per transition, 6 per type and 8 per leap record, then the indicator bytes. Its size is
  // summed to find the second header, whose counts replace c.
  if (d[4] >= '2') {  // skip the 32-bit data to the second header
    base += c.time * 5 + c.type * 6 + c.chars + c.leap * 8 + c.isstd + c.isut;
    if (!header(base, &c)) return std::nullopt;
    base += 44;
    width = 8;
  }
  size_t w = static_cast<size_t>(width);
  // The transition times (w bytes each) come first, then one type-index byte per transition. With
  // 64-bit data and 10 transitions, the type records start at base + 90.
  size_t types = base + c.time * (w + 1);
  // This one check covers every later read of times, indices and type records.
  if (d.size() < types + c.type * 6) return std::nullopt;
  // The first 4 bytes of each 6-byte type record are the UTC offset in seconds. Casting through
  // uint32_t keeps negative offsets negative.
  auto offsetOf = [&](uint64_t type) { return static_cast<int32_t>(static_cast<uint32_t>(be(types + type * 6, 4))); };
  Zone z;
  for (uint64_t i = 0; i < c.time; ++i) {
    uint64_t raw = be(base + i * w, width);
    // 32-bit times are sign-extended so that transitions before 1970 come out negative.
    int64_t t = width == 8 ? static_cast<int64_t>(raw) : static_cast<int32_t>(static_cast<uint32_t>(raw));
    uint64_t type = u8(base + c.time * w + i);
    // An index past the type table rejects the whole file instead of reading beyond it.
    if (type >= c.type) return std::nullopt;
    z.at.push_back(t);
    z.offset_at.push_back(offsetOf(type));
  }
  z.before = offsetOf(0);
  return z;
}

// The Shanghai zone, read once on first use; nothing when it cannot be read.
const std::optional<Zone>& shanghaiZone() {
  // A function-local static is initialized once, even with concurrent first calls. A failed read
  // is cached too, so the fixed offset stays in use for the life of the process.
  static const std::optional<Zone> zone = readZone("/usr/share/zoneinfo/Asia/Shanghai");
  return zone;
}

}  // namespace

// Exact, case-sensitive names. shell is included, so read-only modes still offer and run it.
bool readOnlyTool(const std::string& name) { return name == "read_file" || name == "shell" || name == "show_file"; }

// Per the tests, "", "ask" and "plan" pass, while "build", other capitalisations and padded words
// fail.
bool validMode(const std::string& mode) { return ParseMode(mode).has_value(); }

// Any other word, including build mode's, yields an empty note, so appending it leaves the message
// unchanged.
std::string modeNote(const std::string& mode) {
  if (IsWord(mode, Mode::Ask)) return kAskNote;
  if (IsWord(mode, Mode::Plan)) return kPlanNote;
  return "";
}

// Any run of Unicode white space, including the ideographic space, becomes one blank, and leading
// or trailing runs vanish. Each rune's bytes are copied unchanged, and i advances by the length
// DecodeRune reports.
std::string provisionalTitle(const std::string& text) {
  std::string out, word;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = base::DecodeRune(text, i, &len);
    if (base::IsUnicodeSpace(r)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(text, i, len);
    }
    i += len;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // Clipping happens after joining, so a long first word is cut mid-word: 40 'a's followed by " b"
  // becomes 30 'a's.
  return base::clip(out, kProvisionalRunes);
}

std::string cleanTitle(const std::string& answer) {
  // White space is trimmed once, before the marks are stripped, and never again afterwards.
  std::vector<char32_t> r = base::Runes(base::TrimSpace(answer));
  size_t from = 0, to = r.size();
  while (from < to && titleTrimmed(r[from])) ++from;
  while (to > from && titleTrimmed(r[to - 1])) --to;
  return base::clip(base::FromRunes(r, from, to), kTitleRunes);
}

void RunTitle::title(const std::string& text, std::shared_ptr<const void> keep) {
  Store& store = *agent_->options().store;
  std::string provisional = provisionalTitle(text);
  // The provisional rename happens synchronously, before any model call. A failed, empty or
  // skipped model title therefore leaves this one in place. An empty message, such as an
  // image-only one, gets no rename at all.
  if (!provisional.empty()) (void)store.RenameThread(user_, thread_id_, provisional);
  Completer* completer = agent_->completer();
  if (!completer || text.empty()) return;
  // The signal exists only when a task is about to be spawned, so wait() returns at once in the
  // no-completer and empty-text cases.
  done_ = base::NewSignal();
  // keep is moved into the task, so whatever it holds is released only when the task finishes.
  auto task = [keep = std::move(keep), self = this, completer, text] {
    auto [ctx, cancel] = base::WithTimeout(self->agent_->root(), kTitleTimeout);
    // The destructor runs on every exit path (error return, success, or a caught exception),
    // cancelling the timeout context and firing done so that wait() is released.
    struct Exit {
      base::CancelFunc cancel;
      SignalPtr done;
      ~Exit() {
        cancel();
        done->Fire();
      }
    } exit{cancel, self->done_};
    try {
      Time startedAt = base::Now();
      // For example, a 2500-rune message is sent as the prompt followed by its first 2000 runes.
      std::string prompt = kTitlePrompt + base::clip(text, kTitleInputRunes);
      Completion res = completer->Complete(ctx, prompt);
      // A failed call records no usage and leaves the provisional title.
      if (res.err) {
        base::LogWarn("agent title", {{"err", base::Text(res.err)}});
        return;
      }
      // Title usage goes to the turn's meter, which the tests see as a second model call in the
      // first turn.
      self->meter_.Model(UsageKind::Title, startedAt, res.usage);
      std::string t = cleanTitle(res.text);
      // An answer made only of blanks and trimmed marks cleans to empty and keeps the provisional
      // title.
      if (!t.empty()) (void)self->agent_->options().store->RenameThread(self->user_, self->thread_id_, t);
    } catch (const std::exception& ex) {
      base::LogWarn("agent title", {{"err", std::string("internal: ") + ex.what()}});
    } catch (...) {
      base::LogWarn("agent title", {{"err", "internal: unknown exception"}});
    }
  };
  if (!agent_->spawn("title " + turn_id_, std::move(task))) done_->Fire();  // no task: the turn must not wait for one
}

// Returns immediately when title() started no task.
void RunTitle::wait() {
  if (done_) done_->Wait();
}

// The time is floored to whole seconds, the offset for that UTC second is added, and the result is
// floored to a day. At 16:00:00 UTC, +8 h gives local midnight of the next day; at 15:59:59 UTC it
// is still the same day.
std::string shanghaiDate(Time now, bool fixedZone) {
  using namespace std::chrono;
  auto secs = date::floor<seconds>(now);
  seconds offset = kFixedOffset;
  if (!fixedZone)
    if (const auto& zone = shanghaiZone()) offset = seconds(zone->Offset(secs.time_since_epoch().count()));
  auto local = secs + offset;
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %s", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                kWeekdays[date::weekday{day}.c_encoding()]);
  return buf;
}

// The role line carries no newline and the date line starts with one, so the text has 10 lines and
// no trailing newline.
std::string DefaultSystemAt(const Thread& thread, Time now) {
  std::string out;
  for (const char* line : kSystemLines) {
    out += line;
    out += '\n';
  }
  if (thread.parent_id.empty()) {
    out += kLeadLine;
  } else {
    // agent_name is inserted verbatim between the quotes.
    out += "You are the sub-agent \"" + thread.agent_name +
           "\" working for a lead agent. Do the assigned task completely. "
           "The lead only sees your final message, so end with a concise report of results, files and open issues.";
  }
  out += "\nCurrent date: " + shanghaiDate(now) + " (Asia/Shanghai).";
  return out;
}

// Uses the current time; tests call DefaultSystemAt to fix the moment.
std::string DefaultSystem(const Thread& thread) { return DefaultSystemAt(thread, base::Now()); }

}  // namespace pelmora::agent
