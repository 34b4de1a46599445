/*
 * Packs a log's events and folded items into a compact, immutable form and rebuilds single events
 * and items from it on demand. Pack interns each distinct id, field and string once and numbers
 * each distinct turn or item record by identity. It writes those records through RecordWriter and
 * stores, per event, a row of codes in the narrowest width of 1, 2 or 4 bytes that fits. Event
 * deltas are concatenated into pieces_, and an item text or output equal to its item's last
 * unbroken run of streamed pieces becomes a reference into pieces_ instead of a copy. offs_ holds,
 * in this order, the event delta starts, string offsets, record offsets and folded record numbers;
 * str, record, At and Folded index into it by the counts n_, ns_ and nr_. Pack returns null when
 * the pieces or the combined buffer would not fit 32-bit offsets.
 */
#include "agent/packed_log.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "agent/record_codec.h"

namespace pelmora::agent {

namespace {
#if defined(__GLIBCXX__) && defined(__x86_64__)
// A new member needs its place in the record form below (writeItem/item,
// writeTurn/turn).
static_assert(sizeof(Item) == 504 && sizeof(FileChange) == 96 && sizeof(SearchResult) == 160,
              "update the packed item form");
static_assert(sizeof(Turn) == 288 && sizeof(Usage) == 152, "update the packed turn form");
#endif

// Which members of an item are present.
constexpr uint32_t kID = 1u << 0;
// Pack and item handle present members in the same order as these bits. An absent member costs no
// bytes beyond its cleared bit.
constexpr uint32_t kTurnOf = 1u << 1;
constexpr uint32_t kText = 1u << 2;
constexpr uint32_t kImages = 1u << 3;
constexpr uint32_t kCommand = 1u << 4;
constexpr uint32_t kCwd = 1u << 5;
constexpr uint32_t kOutput = 1u << 6;
constexpr uint32_t kExitCode = 1u << 7;
constexpr uint32_t kChanges = 1u << 8;
constexpr uint32_t kAction = 1u << 9;
constexpr uint32_t kQuery = 1u << 10;
constexpr uint32_t kResults = 1u << 11;
constexpr uint32_t kKind = 1u << 12;
constexpr uint32_t kTitle = 1u << 13;
constexpr uint32_t kURL = 1u << 14;
constexpr uint32_t kPath = 1u << 15;
constexpr uint32_t kAgentIDs = 1u << 16;

// The last unbroken run of pieces streamed into one item's text or output.
struct Run {
  // from and to are byte offsets into pieces_. any separates a run that was never set from one
  // that starts at offset 0.
  uint32_t from = 0, to = 0;
  bool any = false;
};
}  // namespace

std::shared_ptr<const PackedLog> PackedLog::Pack(const std::vector<std::shared_ptr<const Event>>& events,
                                                 const std::vector<Shared<agent::Item>>& folded) {
  // Every offset is a uint32_t, so texts or buffers longer than this cannot be packed.
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  auto p = std::make_shared<PackedLog>();

  // Strings, viewed in the records and events, which outlive this call.
  std::unordered_map<std::string_view, uint32_t> strings;
  std::vector<std::string_view> order;
  auto str = [&](const std::string& s) -> uint32_t {
    // emplace keeps the first number, so a repeated string gets its original one. For example,
    // "t1", "i1", "t1" give 0, 1, 0.
    auto [it, added] = strings.emplace(s, static_cast<uint32_t>(order.size()));
    if (added) order.push_back(s);
    return it->second;
  };
  // Records by identity, numbered in first-seen order.
  std::unordered_map<const void*, uint32_t> numbers;
  // Both vectors grow by one per record, so index k holds a turn or an item and never both.
  std::vector<const Turn*> turn_recs;  // per record number: one of these is set
  std::vector<const Item*> item_recs;
  auto number = [&](const auto& rec) -> uint32_t {
    // A null record codes as 0, which makes record numbers 1-based; At and Folded subtract the one
    // again.
    if (!rec) return 0;
    // Keyed by the record object's identity, so events that share one record object share its
    // number and its single packed copy.
    auto [it, added] = numbers.emplace(rec.key(), static_cast<uint32_t>(turn_recs.size()));
    if (added) {
      using T = std::decay_t<decltype(*rec)>;
      if constexpr (std::is_same_v<T, Turn>) {
        turn_recs.push_back(&*rec);
        item_recs.push_back(nullptr);
      } else {
        turn_recs.push_back(nullptr);
        item_recs.push_back(&*rec);
      }
    }
    return it->second + 1;
  };

  std::string& pieces = p->pieces_;
  size_t text = 0;
  for (const auto& e : events) text += e->delta.size();
  if (text > kMax) return nullptr;
  pieces.reserve(text);
  std::vector<uint32_t> starts;
  starts.reserve(events.size() + 1);
  std::vector<std::array<uint32_t, kCodes>> codes;
  codes.reserve(events.size());
  // Keyed by the item id's string number. Slot 0 is text and slot 1 is output; a field other than
  // "output" counts as text.
  std::unordered_map<uint32_t, std::array<Run, 2>> runs;  // item id string -> text, output
  for (const auto& e : events) {
    auto at = static_cast<uint32_t>(pieces.size());
    starts.push_back(at);
    pieces += e->delta;
    std::array<uint32_t, kCodes> c{};
    c[kTurnID] = str(e->turn_id);
    c[kItemID] = str(e->item_id);
    c[kField] = str(e->field);
    c[kType] = static_cast<uint32_t>(e->type);
    c[kTurn] = number(e->turn);
    c[kItem] = number(e->item);
    codes.push_back(c);
    if (e->type == EventType::ItemDelta && !e->delta.empty()) {
      Run& r = runs[c[kItemID]][e->field == "output" ? 1 : 0];
      // A delta starting exactly where the item's run ended extends the run; otherwise a new run
      // starts at this delta. For example, "ab" at 0 and then "cd" at 2 give the run 0..4. If
      // another event's piece lands at 4..6, the item's next delta at 6 starts a fresh run.
      if (!r.any || r.to != at) r.from = at;
      r.to = static_cast<uint32_t>(pieces.size());
      r.any = true;
    }
  }
  // The closing start lets delta i span offs_[i]..offs_[i+1], including for the last event.
  starts.push_back(static_cast<uint32_t>(pieces.size()));
  std::vector<uint32_t> folds;
  folds.reserve(folded.size());
  // Folded items that also appear among the events reuse that same record number.
  for (const auto& it : folded) folds.push_back(number(it) - 1);

  // The records. Ids become string references; a text or output equal to
  // its item's last run of pieces becomes a reference to it.
  std::string recs;
  RecordWriter w(recs);
  std::vector<uint32_t> rec_starts;
  rec_starts.reserve(turn_recs.size() + 1);
  // An item id never seen among the interned strings cannot have a streamed run.
  auto runOf = [&](const std::string& id, int field) -> const Run* {
    auto s = strings.find(id);
    if (s == strings.end()) return nullptr;
    auto r = runs.find(s->second);
    return r == runs.end() || !r->second[field].any ? nullptr : &r->second[field];
  };
  // The length is doubled, and a low bit of 1 marks a reference. A 5-byte text equal to the run at
  // 40 writes 11 and then 40; otherwise it writes 10 and the 5 bytes inline.
  auto streamed = [&](const std::string& v, const Run* r) {
    if (r && v.size() == r->to - r->from && std::memcmp(pieces.data() + r->from, v.data(), v.size()) == 0) {
      w.Uint(v.size() * 2 + 1);
      w.Uint(r->from);
      if (!v.empty()) p->runs_.emplace_back(r->from, r->to);
      return;
    }
    w.Uint(v.size() * 2);
    recs += v;
  };
  // Record k's bytes start at rec_starts[k], with turns and items interleaved in first-seen order.
  for (size_t k = 0; k < turn_recs.size(); ++k) {
    rec_starts.push_back(static_cast<uint32_t>(recs.size()));
    if (const Turn* t = turn_recs[k]) {
      w.Uint(str(t->id));
      w.Uint(str(t->thread_id));
      w.Uint(static_cast<uint32_t>(t->status));
      w.Bytes(t->error);
      w.Time(t->created_at);
      // Each optional member is a presence flag followed by its value only when present.
      w.Bool(t->completed_at.has_value());
      if (t->completed_at) w.Time(*t->completed_at);
      w.Bool(t->usage.has_value());
      if (const auto& u = t->usage) {
        w.Bytes(u->model);
        w.Int(u->input_tokens);
        w.Int(u->cached_tokens);
        w.Int(u->output_tokens);
        w.Int(u->reasoning_tokens);
        w.Int(u->model_calls);
        w.Uint(u->tool_calls.size());
        // The pair count comes first so turn knows how many name and count pairs to read.
        for (const auto& [name, n] : u->tool_calls) {
          w.Bytes(name);
          w.Int(n);
        }
        w.Double(u->credits);
        w.Bool(u->estimated);
        w.Int(u->cost_nano);
        w.Int(u->credits_milli);
      }
      continue;
    }
    const Item& it = *item_recs[k];
    // exit_code is flagged whenever it is set, including a code of 0.
    uint32_t has = (it.id.empty() ? 0 : kID) | (it.turn_id.empty() ? 0 : kTurnOf) | (it.text.empty() ? 0 : kText) |
                   (it.images.empty() ? 0 : kImages) | (it.command.empty() ? 0 : kCommand) |
                   (it.cwd.empty() ? 0 : kCwd) | (it.output.empty() ? 0 : kOutput) |
                   (it.exit_code ? kExitCode : 0) | (it.changes.empty() ? 0 : kChanges) |
                   (it.action.empty() ? 0 : kAction) | (it.query.empty() ? 0 : kQuery) |
                   (it.results.empty() ? 0 : kResults) | (it.kind.empty() ? 0 : kKind) |
                   (it.title.empty() ? 0 : kTitle) | (it.url.empty() ? 0 : kURL) | (it.path.empty() ? 0 : kPath) |
                   (it.agent_ids.empty() ? 0 : kAgentIDs);
    w.Uint(static_cast<uint32_t>(it.type));
    w.Uint(static_cast<uint32_t>(it.status));
    w.Uint(has);
    if (has & kID) w.Uint(str(it.id));
    if (has & kTurnOf) w.Uint(str(it.turn_id));
    if (has & kText) streamed(it.text, runOf(it.id, 0));
    if (has & kImages) w.Strings(it.images);
    if (has & kCommand) w.Bytes(it.command);
    if (has & kCwd) w.Bytes(it.cwd);
    if (has & kOutput) streamed(it.output, runOf(it.id, 1));
    if (has & kExitCode) w.Int(*it.exit_code);
    if (has & kChanges) {
      w.Uint(it.changes.size());
      for (const auto& c : it.changes) {
        w.Bytes(c.path);
        w.Bytes(c.kind);
        w.Bytes(c.diff);
      }
    }
    if (has & kAction) w.Bytes(it.action);
    if (has & kQuery) w.Bytes(it.query);
    if (has & kResults) {
      w.Uint(it.results.size());
      for (const auto& r : it.results) {
        w.Bytes(r.title);
        w.Bytes(r.url);
        w.Bytes(r.snippet);
        w.Bytes(r.site_name);
        w.Bytes(r.site_icon);
      }
    }
    if (has & kKind) w.Bytes(it.kind);
    if (has & kTitle) w.Bytes(it.title);
    if (has & kURL) w.Bytes(it.url);
    if (has & kPath) w.Bytes(it.path);
    if (has & kAgentIDs) w.Strings(it.agent_ids);
  }

  // One buffer: strings, records, codes (the pieces stay in theirs).
  uint32_t widest = static_cast<uint32_t>(std::max(order.size(), turn_recs.size() + 1));
  for (const auto& c : codes) widest = std::max(widest, c[kType]);
  p->width_ = widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4;
  size_t strs = 0;
  for (auto s : order) strs += s.size();
  // Pieces stay in pieces_ and do not count against this buffer.
  size_t total = strs + recs.size() + codes.size() * kCodes * p->width_;
  if (total > kMax) return nullptr;
  p->n_ = events.size();
  p->ns_ = order.size();
  p->nr_ = turn_recs.size();
  p->nf_ = folds.size();
  p->bytes_.reserve(total);
  p->offs_.reserve(p->n_ + 1 + p->ns_ + 1 + p->nr_ + 1 + p->nf_);
  // Sorted and deduplicated so a run referenced by several texts appears once for FindStreamed.
  std::sort(p->runs_.begin(), p->runs_.end());
  p->runs_.erase(std::unique(p->runs_.begin(), p->runs_.end()), p->runs_.end());
  p->runs_.shrink_to_fit();
  p->offs_.insert(p->offs_.end(), starts.begin(), starts.end());
  for (auto s : order) {
    p->offs_.push_back(static_cast<uint32_t>(p->bytes_.size()));
    p->bytes_ += s;
  }
  p->offs_.push_back(static_cast<uint32_t>(p->bytes_.size()));
  // Record offsets were relative to recs, so they shift past the strings that precede them.
  auto base = static_cast<uint32_t>(p->bytes_.size());
  for (uint32_t s : rec_starts) p->offs_.push_back(base + s);
  p->bytes_ += recs;
  p->offs_.push_back(static_cast<uint32_t>(p->bytes_.size()));
  p->offs_.insert(p->offs_.end(), folds.begin(), folds.end());
  p->codes_at_ = p->bytes_.size();
  for (const auto& c : codes)
    for (uint32_t v : c)
      for (int b = 0; b < p->width_; ++b) p->bytes_.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  return p;
}

uint32_t PackedLog::code(size_t i, int k) const {
  // Row i starts i × kCodes × width_ bytes after codes_at_.
  const auto* b = reinterpret_cast<const uint8_t*>(bytes_.data() + codes_at_ + (i * kCodes + k) * width_);
  uint32_t v = 0;
  for (int j = 0; j < width_; ++j) v |= uint32_t{b[j]} << (8 * j);
  return v;
}

std::string_view PackedLog::str(uint32_t k) const {
  // String offsets follow the n_ + 1 delta starts, and string k spans s[k]..s[k+1].
  const uint32_t* s = offs_.data() + n_ + 1;
  return std::string_view(bytes_).substr(s[k], s[k + 1] - s[k]);
}

std::string_view PackedLog::record(uint32_t k) const {
  // The record table follows both earlier tables, each of which carries one closing offset.
  const uint32_t* r = offs_.data() + n_ + 1 + ns_ + 1;
  return std::string_view(bytes_).substr(r[k], r[k + 1] - r[k]);
}

// Reads fields in exactly the order Pack wrote them, so a change on either side must be matched on
// the other.
Turn PackedLog::turn(uint32_t k) const {
  RecordReader r(record(k));
  Turn t;
  t.id = str(static_cast<uint32_t>(r.Uint()));
  t.thread_id = str(static_cast<uint32_t>(r.Uint()));
  t.status = static_cast<TurnStatus>(r.Uint());
  t.error = r.Bytes();
  t.created_at = r.Time();
  if (r.Bool()) t.completed_at = r.Time();
  if (r.Bool()) {
    Usage& u = t.usage.emplace();
    u.model = r.Bytes();
    u.input_tokens = r.Int();
    u.cached_tokens = r.Int();
    u.output_tokens = r.Int();
    u.reasoning_tokens = r.Int();
    u.model_calls = r.Int();
    uint64_t n = r.Uint();
    // Stops when the reader fails, so a truncated record ends the loop.
    for (uint64_t i = 0; i < n && !r.Failed(); ++i) {
      std::string name = r.Bytes();
      u.tool_calls[std::move(name)] = r.Int();
    }
    u.credits = r.Double();
    u.estimated = r.Bool();
    u.cost_nano = r.Int();
    u.credits_milli = r.Int();
  }
  return t;
}

Item PackedLog::item(uint32_t k) const {
  RecordReader r(record(k));
  auto streamed = [&](std::string& out) {
    uint64_t x = r.Uint();
    if (x & 1) {
      // An odd x is a reference: the next number is the offset into pieces_, and the length is x /
      // 2.
      out = std::string_view(pieces_).substr(r.Uint(), x / 2);
      return;
    }
    out = r.Take(x / 2);
  };
  Item it;
  it.type = static_cast<ItemType>(r.Uint());
  it.status = static_cast<ItemStatus>(r.Uint());
  auto has = static_cast<uint32_t>(r.Uint());
  if (has & kID) it.id = str(static_cast<uint32_t>(r.Uint()));
  if (has & kTurnOf) it.turn_id = str(static_cast<uint32_t>(r.Uint()));
  if (has & kText) streamed(it.text);
  if (has & kImages) it.images = r.Strings();
  if (has & kCommand) it.command = r.Bytes();
  if (has & kCwd) it.cwd = r.Bytes();
  if (has & kOutput) streamed(it.output);
  if (has & kExitCode) it.exit_code = r.Int();
  if (has & kChanges) {
    uint64_t n = r.Uint();
    for (uint64_t i = 0; i < n && !r.Failed(); ++i) {
      FileChange& c = it.changes.emplace_back();
      c.path = r.Bytes();
      c.kind = r.Bytes();
      c.diff = r.Bytes();
    }
  }
  if (has & kAction) it.action = r.Bytes();
  if (has & kQuery) it.query = r.Bytes();
  if (has & kResults) {
    uint64_t n = r.Uint();
    for (uint64_t i = 0; i < n && !r.Failed(); ++i) {
      SearchResult& s = it.results.emplace_back();
      s.title = r.Bytes();
      s.url = r.Bytes();
      s.snippet = r.Bytes();
      s.site_name = r.Bytes();
      s.site_icon = r.Bytes();
    }
  }
  if (has & kKind) it.kind = r.Bytes();
  if (has & kTitle) it.title = r.Bytes();
  if (has & kURL) it.url = r.Bytes();
  if (has & kPath) it.path = r.Bytes();
  if (has & kAgentIDs) it.agent_ids = r.Strings();
  return it;
}

Event PackedLog::At(size_t i) const {
  Event e;
  // The sequence number is the event's 1-based position; it is not stored.
  e.seq = static_cast<int64_t>(i) + 1;
  e.turn_id = str(code(i, kTurnID));
  e.type = static_cast<EventType>(code(i, kType));
  // A code of 0 means the event carries no turn or item.
  if (uint32_t t = code(i, kTurn)) e.turn = turn(t - 1);
  if (uint32_t k = code(i, kItem)) e.item = item(k - 1);
  e.item_id = str(code(i, kItemID));
  e.field = str(code(i, kField));
  e.delta.assign(pieces_, offs_[i], offs_[i + 1] - offs_[i]);
  return e;
}

// Folded record numbers follow the record table's closing offset.
Item PackedLog::Folded(size_t k) const { return item(offs_[n_ + 1 + ns_ + 1 + nr_ + 1 + k]); }

// The total counts the object itself plus the reserved capacity of each buffer.
size_t PackedLog::Bytes() const {
  return sizeof(*this) + pieces_.capacity() + bytes_.capacity() + offs_.capacity() * sizeof(uint32_t) +
         runs_.capacity() * sizeof(runs_[0]);
}

// Scans every distinct run and returns the pieces_ offset of the first one whose bytes equal text.
// It returns npos for empty text or when no run matches.
size_t PackedLog::FindStreamed(std::string_view text) const {
  if (text.empty()) return std::string_view::npos;
  for (const auto& [from, to] : runs_)
    if (to - from == text.size() && std::memcmp(pieces_.data() + from, text.data(), text.size()) == 0) return from;
  return std::string_view::npos;
}

}  // namespace pelmora::agent
