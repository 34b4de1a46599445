// Context-window management: clearing old tool output and compaction.
#include "agent/context_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "agent/counts.h"
#include "agent/engine.h"
#include "base/text.h"

namespace pelmora::agent {

// Placeholder that clearList writes over old tool results; clearList also compares against it so
// that results already blanked are skipped.
const char* const kClearedOutput = "[output cleared to save context; run the tool again if you need it]";
const char* const kCompactionMarkPrefix =
    "[Context checkpoint] Earlier conversation was compacted to fit the context window. Summary written by you "
    "before compaction:\n\n";
const char* const kContinueLine = "\n\nContinue the current task from the State and Next sections above.";
const char* const kRecentUserHeader = "\n\nRecent user messages, verbatim (oldest first):";
const char* const kSummarizerSystem =
    "You compact long agent conversations so the work can continue in a fresh context window. You never answer or "
    "continue the conversation; you only write a handoff summary of it.";
// replaceFormat puts summaryWords(window) in place of the single "%d".
const char* const kSummaryInstruction =
    "\n</transcript>\n\n"
    "Write a handoff summary of the transcript above for the agent that will continue it. "
    "Do not answer the last message. "
    "Use the user's language and these sections in order, one line each:\n"
    "## Goal: what the user wants overall, stated constraints and preferences\n"
    "## Done: what was completed, with exact file paths, commands, URLs, ids, values\n"
    "## Decisions: choices made and why\n"
    "## Failures: what failed and why, so it's not retried\n"
    "## State: where things stand right now: running processes, open files, partial edits\n"
    "## Next: the remaining steps, in order\n"
    "Be specific and dense, at most %d words. Do not invent anything that is not in the transcript.";

namespace {

// Substrings searched for in a model error's text. isOverflow lowercases the text first, so
// "Maximum Context Length" also matches.
constexpr const char* kOverflowMarks[] = {"context length",  "context_length",     "maximum context",  "context window",
                                          "too many tokens", "prompt is too long", "input is too long"};
// The four newest tool results and the newest hosted-tool record survive clearing, whatever their
// size.
constexpr int kSpareToolResults = 4;
constexpr int kSpareServerRecords = 1;
constexpr size_t kKeepToolRunes = 300;
// Rune limits used for clipping: renderTranscript's call arguments and tool results, and
// recentUserText's quoted messages.
constexpr size_t kCallArgRunes = 600;
constexpr size_t kToolResultRunes = 1500;
constexpr size_t kUserTextRunes = 4000;
// needsCompaction stops asking for compactions once a turn has made this many.
constexpr int kMaxFitCompactions = 3;

// A null Json becomes an empty string, so absent arguments or server records cost zero estimated
// tokens.
std::string rawText(const Json& j) { return j.is_null() ? std::string() : base::Encode(j); }

std::vector<Message> joined(const std::vector<Message>& a, const std::vector<Message>& b) {
  std::vector<Message> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Only the first "%d" is replaced. For example, "[%d older entries omitted]" with 2 gives "[2
// older entries omitted]". A format without "%d" comes back unchanged.
std::string replaceFormat(const char* format, int64_t n) {
  std::string s(format);
  auto pos = s.find("%d");
  if (pos != std::string::npos) s.replace(pos, 2, std::to_string(n));
  return s;
}

// One pass of clearOld over a list, newest first, with the shared spare counters.
bool clearList(std::vector<Message>& msgs, int& spareTools, int& spareServer) {
  bool changed = false;
  // Walks from the newest message back so the spare slots go to the newest entries. The counters
  // are references, so a second call on prior continues where msgs left off.
  for (size_t i = msgs.size(); i-- > 0;) {
    Message& m = msgs[i];
    if (IsWord(m.role, Role::Tool)) {
      // A spare slot is used up even by a result that is already a placeholder or short.
      if (spareTools > 0) {
        --spareTools;
        continue;
      }
      // A result that is already blanked or has at most 300 runes is not a change, so a repeated
      // call returns false.
      if (m.text == kClearedOutput || base::RuneCount(m.text) <= kKeepToolRunes) continue;
      m.text = kClearedOutput;
      changed = true;
    } else if (IsWord(m.role, Role::Assistant) && !m.server.is_null()) {
      if (spareServer > 0) {
        --spareServer;
        continue;
      }
      m.server = Json();
      changed = true;
    }
  }
  return changed;
}

}  // namespace

bool isOverflow(const Error& err) {
  // A null error, or one that does not wrap ErrModel, is never an overflow.
  if (!err || !base::Is(err, ErrModel)) return false;
  std::string text = base::ToLowerASCII(base::Text(err));
  for (const char* mark : kOverflowMarks)
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

void TokenTally::Add(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Bytes below 0x80 skip decoding. Any other byte starts a rune of len bytes, which is counted
    // by its value.
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII needs no decoding
      ++ascii;
      ++i;
      continue;
    }
    size_t len = 1;
    char32_t r = base::DecodeRune(text, i, &len);
    if (r <= 127)
      ++ascii;
    else
      ++other;
    i += len;
  }
}

int64_t TokenTally::Tokens() const {
  // Rounding happens once, over the totals. For example, 10 ASCII runes give ceil(3.0) = 3 and 11
  // give ceil(3.3) = 4. So pieces added separately that end on rune boundaries give the whole
  // text's estimate.
  return static_cast<int64_t>(std::ceil(0.3 * static_cast<double>(ascii) + 0.6 * static_cast<double>(other)));
}

int64_t EstimateTokens(const std::string& text) {
  TokenTally t;
  t.Add(text);
  return t.Tokens();
}

namespace {
// estimateInput of the messages [from, to), without specifications.
int64_t estimateRange(std::vector<Message>::const_iterator from, std::vector<Message>::const_iterator to,
                      int64_t imageTokens) {
  int64_t n = 0;
  for (auto it = from; it != to; ++it) {
    const Message& m = *it;
    // Each message costs imageTokens per image, plus its text, reasoning and encoded server
    // record, plus 4 tokens of overhead. Each call adds its name and encoded arguments.
    n = SatAdd(n, SatMul(imageTokens, static_cast<int64_t>(m.images.size())));
    n = SatAdd(n, EstimateTokens(m.text) + EstimateTokens(m.reasoning) + EstimateTokens(rawText(m.server)) + 4);
    for (const auto& c : m.calls) n = SatAdd(n, EstimateTokens(c.name) + EstimateTokens(rawText(c.args)));
  }
  return n;
}
}  // namespace

int64_t estimateInput(const std::vector<Message>& msgs, const std::vector<ToolSpec>& specs, int64_t imageTokens) {
  int64_t n = estimateRange(msgs.begin(), msgs.end(), imageTokens);
  for (const auto& s : specs)
    n = SatAdd(n, EstimateTokens(s.name) + EstimateTokens(s.description) + EstimateTokens(rawText(s.schema)));
  return n;
}

std::vector<Message> History::messages() const {
  std::vector<Message> out;
  out.reserve(1 + prior.size() + msgs.size());
  // A system message is added only when the system text is non-empty.
  if (!sys.empty()) {
    Message m;
    m.role = ToWire(Role::System);
    m.text = sys;
    out.push_back(std::move(m));
  }
  out.insert(out.end(), prior.begin(), prior.end());
  out.insert(out.end(), msgs.begin(), msgs.end());
  return out;
}

// Three bases are tried in order. First, this turn's last measured prompt plus estimates of the
// messages appended since. Second, unless old output was cleared, the newest stored message with a
// measured prompt_tokens plus estimates of everything after it. Last, a full estimate. Only the
// full estimate adds the system text and specs.
int64_t promptTokens(const History& h, const std::vector<ToolSpec>& specs, int64_t imageTokens) {
  // Summed over ranges of the history in place: the estimate is a sum per
  // message, so no copy of the history is needed.
  if (h.last_input > 0 && h.last_sent >= 0 && static_cast<size_t>(h.last_sent) <= h.msgs.size())
    return SatAdd(h.last_input, estimateRange(h.msgs.begin() + h.last_sent, h.msgs.end(), imageTokens));
  // After clearing, measurements taken before the blanking are skipped.
  if (!h.cleared) {
    for (size_t i = h.prior.size(); i-- > 0;) {
      if (h.prior[i].prompt_tokens <= 0) continue;
      return SatAdd(SatAdd(h.prior[i].prompt_tokens,
                           estimateRange(h.prior.begin() + static_cast<long>(i) + 1, h.prior.end(), imageTokens)),
                    estimateRange(h.msgs.begin(), h.msgs.end(), imageTokens));
    }
  }
  // The full estimate counts a system message even when its text is empty.
  std::vector<Message> sys(1);
  sys[0].role = ToWire(Role::System);
  sys[0].text = h.sys;
  return SatAdd(
      SatAdd(estimateInput(sys, specs, imageTokens), estimateRange(h.prior.begin(), h.prior.end(), imageTokens)),
      estimateRange(h.msgs.begin(), h.msgs.end(), imageTokens));
}

bool clearOld(History& h) {
  // The counters are shared across both lists, turn messages first, so the spared results are the
  // newest overall.
  int spareTools = kSpareToolResults, spareServer = kSpareServerRecords;
  bool changed = clearList(h.msgs, spareTools, spareServer);
  std::vector<Message> prior = h.prior;  // the stored history keeps its full text
  if (clearList(prior, spareTools, spareServer)) {
    h.prior = std::move(prior);
    changed = true;
  }
  return changed;
}

// Worked example with a window of 10000. Below 6000 the function returns false without clearing.
// At 6000 or more it clears old output, re-estimates, and returns false if the result is under
// 8000. From there it compacts only with fewer than three compactions, a measured post_compact,
// and growth of at least 2500 over that measurement (a post_compact of 0 needs no growth).
bool needsCompaction(History& h, int64_t window, int64_t imageTokens, const std::vector<ToolSpec>& specs) {
  double w = static_cast<double>(window);
  double p = static_cast<double>(promptTokens(h, specs, imageTokens));
  if (0.6 * w > p) return false;
  if (clearOld(h)) {
    // Zeroing last_input together with the cleared flag makes promptTokens skip measurements taken
    // before the clearing.
    h.last_input = 0;
    h.cleared = true;
    p = static_cast<double>(promptTokens(h, specs, imageTokens));
  }
  if (p < 0.8 * w) return false;
  if (h.compactions >= kMaxFitCompactions) return false;
  // applyCompactionMark sets -1, so no further compaction is requested until a prompt has been
  // measured.
  if (h.post_compact < 0) return false;
  return h.post_compact == 0 || p - static_cast<double>(h.post_compact) >= 0.25 * w;
}

std::vector<Message> summarizerRequest(const History& h, int64_t budget, int64_t window) {
  std::string transcript = renderTranscript(joined(h.prior, h.msgs), budget);
  std::vector<Message> request(2);
  request[0].role = ToWire(Role::System);
  request[0].text = kSummarizerSystem;
  request[1].role = ToWire(Role::User);
  request[1].text = "<transcript>\n" + transcript + replaceFormat(kSummaryInstruction, summaryWords(window));
  return request;
}

void applyCompactionMark(History& h, const std::string& summary, int64_t window) {
  // Recent user messages are quoted after the summary within userBudget(window) tokens.
  std::string text = kCompactionMarkPrefix + summary + recentUserText(joined(h.prior, h.msgs), userBudget(window));
  // The continue line is added only when the turn has at least two messages.
  if (h.msgs.size() >= 2) text += kContinueLine;
  Message mark;
  mark.role = ToWire(Role::User);
  mark.text = std::move(text);
  mark.compacted = true;
  // Swapping with an empty vector releases prior's capacity, which clear() would keep.
  std::vector<Message>().swap(h.prior);  // give the old history's memory back
  std::vector<Message> fresh;
  fresh.push_back(std::move(mark));
  h.msgs.swap(fresh);
  h.last_input = 0;
  h.last_sent = 0;
  // The history is now the mark alone, so promptTokens falls back to estimates, and -1 holds off
  // the next compaction.
  h.post_compact = -1;
  ++h.compactions;
}

Error StepLoop::fit(const Ctx& ctx, const std::vector<ToolSpec>& specs) {
  Pricing p = GetPricing(agent_->options().pricing);
  // Pricing is read on every call, so the window in effect at each step is used.
  if (!needsCompaction(hist_, p.Window(), p.image_tokens, specs)) return nullptr;
  return compact(ctx);
}

Error StepLoop::compact(const Ctx& ctx) {
  Item item;
  item.type = ItemType::Compaction;
  // The item is started before the model call and always completed, as Failed or Completed.
  events_.start(item);
  int64_t w = GetPricing(agent_->options().pricing).Window();
  // The transcript budget starts at 60% of the window, e.g. 6000 of 10000. An overflow from the
  // summarizer halves it to 3000 for one retry; any other error ends the loop.
  auto budget = static_cast<int64_t>(0.6 * static_cast<double>(w));
  base::Result<std::string> summary;
  for (int attempt = 0; attempt < 2; ++attempt) {
    summary = summarize(ctx, summarizerRequest(hist_, budget, w));
    if (summary.ok()) break;
    if (!isOverflow(summary.err)) break;
    budget /= 2;
  }
  if (!summary.ok()) {
    events_.complete(item, ItemStatus::Failed);
    // A done context returns its own error, so a cancellation reads as one.
    if (ctx->IsDone()) return ctx->Err();
    return summary.err;
  }
  // The history changes only after a non-empty summary; on failure it stays as it was.
  applyCompactionMark(hist_, summary.value, w);
  item.text = summary.value;
  events_.complete(item, ItemStatus::Completed);
  return nullptr;
}

base::Result<std::string> StepLoop::summarize(const Ctx& ctx, const std::vector<Message>& request) {
  Time startedAt = base::Now();
  std::string buf;
  std::optional<CallUsage> usage;
  // A chunk with text is taken for its text only; a later usage chunk replaces an earlier one.
  Error err = agent_->options().model->Stream(ctx, request, {}, [&](const Chunk& c) -> Error {
    if (!c.text.empty())
      buf += c.text;
    else if (c.usage)
      usage = c.usage;
    return nullptr;
  });
  // When text arrived but no usage was reported, usage is estimated from the request (no specs, no
  // image cost) and from the output.
  if (!usage && !buf.empty()) {
    CallUsage u;
    u.model = GetPricing(agent_->options().pricing).default_model;
    u.estimated = true;
    u.cache_miss = estimateInput(request, {}, 0);
    u.output = EstimateTokens(buf);
    usage = u;
  }
  // Usage is metered before err is checked, so a failed or empty call still counts.
  if (usage) meter_.Model(UsageKind::Compact, startedAt, *usage);
  if (err) return err;
  std::string summary = base::TrimSpace(buf);
  // A summary of only white space trims to empty and fails as a model error.
  if (summary.empty()) return base::WrapText(ErrModel, "model error: empty compaction summary");
  return summary;
}

std::string renderTranscript(const std::vector<Message>& msgs, int64_t budget) {
  std::vector<std::string> entries;
  for (const auto& m : msgs) {
    // A compaction mark loses its prefix and comes back under EARLIER SUMMARY. System messages,
    // reasoning and server records produce no entry.
    if (m.compacted) {
      std::string t = m.text;
      if (t.starts_with(kCompactionMarkPrefix)) t = t.substr(std::string(kCompactionMarkPrefix).size());
      entries.push_back("EARLIER SUMMARY:\n" + t);
    } else if (IsWord(m.role, Role::User)) {
      std::string e = "USER: " + m.text;
      if (!m.images.empty()) e += replaceFormat(" [%d image(s) attached]", static_cast<int64_t>(m.images.size()));
      entries.push_back(std::move(e));
    } else if (IsWord(m.role, Role::Assistant)) {
      if (!m.text.empty()) entries.push_back("ASSISTANT: " + m.text);
      for (const auto& c : m.calls)
        entries.push_back("TOOL CALL " + c.name + ": " + base::clip(rawText(c.args), kCallArgRunes));
    } else if (IsWord(m.role, Role::Tool)) {
      entries.push_back("TOOL RESULT: " + base::clip(m.text, kToolResultRunes));
    }
  }
  // Walks from the newest entry back, charging its estimate plus 2. The entry that passes the
  // budget and all older ones are dropped and counted. For example, with three entries and a
  // budget equal to the newest one's cost, two are omitted. If even the newest does not fit, only
  // the omitted line remains.
  int64_t total = 0;
  size_t first = entries.size();  // index of the oldest entry taken
  while (first > 0) {
    total += EstimateTokens(entries[first - 1]) + 2;
    if (total > budget) break;
    --first;
  }
  std::string out;
  if (first > 0) out = replaceFormat("[%d older entries omitted]\n\n", static_cast<int64_t>(first));
  for (size_t i = first; i < entries.size(); ++i) {
    if (i > first) out += "\n\n";
    out += entries[i];
  }
  return out;
}

std::string recentUserText(const std::vector<Message>& msgs, int64_t budget) {
  std::vector<std::string> taken;  // newest first
  int64_t total = 0;
  for (size_t i = msgs.size(); i-- > 0;) {
    const Message& m = msgs[i];
    // Skips non-user messages, compaction marks, empty texts and the sub-agent reminder.
    if (!IsWord(m.role, Role::User) || m.compacted || m.text.empty() || m.text == kSubAgentReminder) continue;
    std::string t = base::clip(m.text, kUserTextRunes);
    total += EstimateTokens(t);
    // The newest qualifying message is always taken, even over budget. For example, with a budget
    // of 2 and one-token messages "a", "b", "c", c and b are kept and a stops the walk.
    if (!taken.empty() && total > budget) break;
    taken.push_back(std::move(t));
  }
  if (taken.empty()) return "";
  std::string out = kRecentUserHeader;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    out += "\n\n> ";
    // Every line after an embedded newline is also prefixed with "> ".
    for (char ch : *it) {
      out += ch;
      if (ch == '\n') out += "> ";
    }
  }
  return out;
}

// For example, 32000 gives 1280 words, 4000 gives 160 raised to 200, and 128000 gives 5120 capped
// at 2500.
int64_t summaryWords(int64_t w) { return std::clamp<int64_t>(w / 25, 200, 2500); }

// For example, 32000 gives 3200 tokens; windows of 80000 and above give 8000.
int64_t userBudget(int64_t w) { return std::min<int64_t>(w / 10, 8000); }

std::vector<Message> fromCompactionMark(const std::vector<Message>& msgs) {
  // Searching from the end makes the newest mark the start of the result; a list without a mark
  // comes back whole.
  for (size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].compacted) return std::vector<Message>(msgs.begin() + static_cast<long>(i), msgs.end());
  return msgs;
}

}  // namespace pelmora::agent
