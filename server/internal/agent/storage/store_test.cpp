/*
 * Tests the in-memory store and Follow. They cover thread and project listings kept per user, how
 * events are numbered and their deltas folded into items, saved messages and the history that
 * starts at a compaction mark, and delivery through subscriptions and Follow (replay, live events,
 * heartbeats, deletion, cancellation). They also cover the packed form of finished turns, whose
 * events, folded items and saved messages must read back exactly as before packing. Each StoreTest
 * gets a fresh store in s, and FollowTest adds one thread with one running turn. Most comparisons
 * are made on encoded JSON text, so a difference in any member shows up.
 */
#include "agent/storage/store.h"

#include "agent/event_encoding.h"
#include "agent/json_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "base/uuid.h"
#include "testing/eventually.h"
#include "testing/proc.h"

using namespace pelmora;
using namespace pelmora::agent;
using namespace std::chrono_literals;

namespace {
const std::string kUser = kLocalUserID;
// A second user, used to check that one user's objects are never visible to another.
const std::string kOther = "11111111-1111-1111-1111-111111111111";

// Each call makes a new id. secs shifts created_at and updated_at from a fixed base so that
// ordering tests decide which thread is newer.
Thread mkThread(const std::string& user, const std::string& parent = "", int secs = 0) {
  Thread t;
  t.id = base::NewID();
  t.user_id = user;
  t.parent_id = parent;
  t.created_at = t.updated_at = base::Time(std::chrono::seconds(1700000000 + secs));
  return t;
}

Turn mkTurn(const std::string& thread) {
  Turn t;
  t.id = base::NewID();
  t.thread_id = thread;
  t.status = agent::TurnStatus::Running;
  return t;
}

// An event of the type named by its wire word; "x" is filler: a delta of no item.
Event ev(const std::string& turn, const std::string& type) {
  Event e;
  e.turn_id = turn;
  // An unknown type name fails the test through EXPECT_TRUE but still yields an ItemDelta, so the
  // test goes on.
  auto known = type == "x" ? std::optional(EventType::ItemDelta) : ParseEventType(type);
  EXPECT_TRUE(known) << type;
  e.type = known.value_or(EventType::ItemDelta);
  return e;
}

// The event that ends turn t with status.
Event ended(Turn t, TurnStatus status) {
  // t is taken by value, so the caller's turn keeps its running status.
  Event e = ev(t.id, "turn.completed");
  t.status = status;
  e.turn = t;
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  // A new store per test, so no test sees another's threads or subscriptions.
  std::shared_ptr<InMemoryStore> s = NewInMemoryStore();
};
}  // namespace

TEST_F(StoreTest, EmptyListsAreArraysAndOtherUsersObjectsAreMissing) {
  // Empty lists must encode as [] rather than null, and this holds even for a parent id that does
  // not exist.
  EXPECT_EQ(base::Encode(ToJSONList(s->ListThreads(kUser).value)), "[]");
  EXPECT_EQ(base::Encode(ToJSONList(s->ListProjects(kUser).value)), "[]");
  EXPECT_EQ(base::Encode(ToJSONList(s->ListChildren(kUser, "x").value)), "[]");
  Thread t = mkThread(kUser);
  (void)s->CreateThread(t);
  auto d = s->ReadThread(kUser, t.id);
  ASSERT_TRUE(d.ok());
  // A thread with no turns still reads with an empty turns array.
  EXPECT_EQ(base::Encode(ToJSON(d.value)).find("\"turns\":[]") != std::string::npos, true);

  Project p;
  p.id = base::NewID();
  p.user_id = kUser;
  p.name = "x";
  p.role = "viewer";
  ASSERT_FALSE(s->CreateProject(p));
  // The role passed in ("viewer") is not kept; the creator reads back as owner.
  EXPECT_EQ(s->Project(kUser, p.id).value.role, "owner");
  p.workspace_id = "w";
  // A project naming workspace "w", which the store does not know, is refused.
  EXPECT_EQ(s->CreateProject(p), ErrNotFound);

  Turn turn = mkTurn(t.id);
  (void)s->CreateTurn(turn);
  // Every read or change of another user's thread, project, events or blob answers ErrNotFound.
  EXPECT_EQ(s->Thread(kOther, t.id).err, ErrNotFound);
  EXPECT_EQ(s->Project(kOther, p.id).err, ErrNotFound);
  EXPECT_EQ(s->Events(kOther, turn.id, 0).err, ErrNotFound);
  EXPECT_EQ(s->RenameThread(kOther, t.id, "x"), ErrNotFound);
  EXPECT_EQ(s->DeleteThread(kOther, t.id), ErrNotFound);
  EXPECT_EQ(s->GetBlob(kOther, "nope").err, ErrNotFound);
}

TEST_F(StoreTest, SubAgentThreadsAndOrdering) {
  // older has the later timestamp (secs 5 against 0). kid1 and kid2 are sub-agents of lead,
  // created with secs 2 and 1.
  Thread lead = mkThread(kUser, "", 0), older = mkThread(kUser, "", 5);
  Thread kid1 = mkThread(kUser, lead.id, 2), kid2 = mkThread(kUser, lead.id, 1);
  for (auto* t : {&lead, &older, &kid1, &kid2}) (void)s->CreateThread(*t);
  auto top = s->ListThreads(kUser).value;
  // Only the two top-level threads are listed; the sub-agents are not.
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].id, older.id);        // most recently updated first
  (void)s->CreateTurn(mkTurn(lead.id));  // a new turn moves the thread to the top
  top = s->ListThreads(kUser).value;
  EXPECT_EQ(top[0].id, lead.id);
  EXPECT_TRUE(top[0].running);
  auto kids = s->ListChildren(kUser, lead.id).value;
  ASSERT_EQ(kids.size(), 2u);
  // Children are listed oldest first, so kid2 (secs 1) comes before kid1 (secs 2).
  EXPECT_EQ(kids[0].id, kid2.id);  // oldest first
  EXPECT_TRUE(s->ListChildren(kUser, "").value.empty());
  // A sub-agent's thread cannot be moved to another project, but it can be renamed.
  EXPECT_EQ(s->MoveThread(kUser, kid1.id, ""), ErrNotFound);
  EXPECT_FALSE(s->RenameThread(kUser, kid1.id, "k"));
  // Deleting the lead leaves its sub-agents in place.
  EXPECT_FALSE(s->DeleteThread(kUser, lead.id));
  EXPECT_EQ(s->ListChildren(kUser, lead.id).value.size(), 2u);
}

// The list of threads is joined from texts the store keeps per thread: after
// each change it must read exactly as the threads encoded afresh, listed
// again at once (the kept texts were made by the listing before).
TEST_F(StoreTest, ThreadListTextFollowsEveryChange) {
  // The expected text: a new encoding of what ListThreads returns right now.
  auto fresh = [&](const std::string& user) {
    std::string out;
    JsonText::AppendList(out, s->ListThreads(user).value);
    return out;
  };
  Project p;
  p.id = base::NewID();
  p.user_id = kUser;
  ASSERT_FALSE(s->CreateProject(p));
  Thread a = mkThread(kUser, "", 1), b = mkThread(kUser, "", 2), c = mkThread(kUser, "", 3);
  b.title = "b";
  b.target = "local";
  b.agent_name = "lead";
  Turn first = mkTurn(b.id), second = mkTurn(b.id), third = mkTurn(b.id);
  // Ending a turn means appending its turn.completed event carrying the given status.
  auto finish = [&](const Turn& t, TurnStatus status) { ASSERT_TRUE(s->Append(ended(t, status)).ok()); };
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::function<bool(const std::vector<Thread>&)> shows;  // the change, as ListThreads gives it
  };
  auto find = [](const std::vector<Thread>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Thread& t) { return t.id == id; });
    return it == list.end() ? nullptr : &*it;
  };
  // Each case changes the store and then checks that ListThreads shows the change, before the kept
  // text is compared with a fresh encoding.
  const Case cases[] = {
      {"threads created",
       [&] {
         ASSERT_FALSE(s->CreateThread(a));
         ASSERT_FALSE(s->CreateThread(b));
       },
       [&](const auto& l) { return l.size() == 2; }},
      {"a new thread", [&] { ASSERT_FALSE(s->CreateThread(c)); }, [&](const auto& l) { return l.size() == 3; }},
      {"renamed, with escapes", [&] { ASSERT_FALSE(s->RenameThread(kUser, a.id, "say \"hi\"\\\n\u00e9\x01")); },
       [&](const auto& l) { return find(l, a.id)->title == "say \"hi\"\\\n\u00e9\x01"; }},
      {"moved into a project", [&] { ASSERT_FALSE(s->MoveThread(kUser, a.id, p.id)); },
       [&](const auto& l) { return find(l, a.id)->project_id == p.id; }},
      {"its project deleted", [&] { ASSERT_FALSE(s->DeleteProject(kUser, p.id)); },
       [&](const auto& l) { return find(l, a.id)->project_id.empty(); }},
      {"moved into another project", [&] { ASSERT_FALSE(s->MoveThread(kUser, c.id, "p2")); },
       [&](const auto& l) { return find(l, c.id)->project_id == "p2"; }},
      {"moved out", [&] { ASSERT_FALSE(s->MoveThread(kUser, c.id, "")); },
       [&](const auto& l) { return find(l, c.id)->project_id.empty(); }},
      {"a turn starts", [&] { ASSERT_FALSE(s->CreateTurn(first)); },
       [&](const auto& l) { return l[0].id == b.id && l[0].running; }},
      {"the turn ends", [&] { finish(first, TurnStatus::Completed); }, [&](const auto& l) { return !l[0].running; }},
      {"the turn's start logged again",
       [&] {
         Event e = ev(first.id, "turn.started");
         e.turn = first;
         ASSERT_TRUE(s->Append(e).ok());
       },
       [&](const auto& l) { return l[0].running; }},
      {"it fails", [&] { finish(first, TurnStatus::Failed); }, [&](const auto& l) { return !l[0].running; }},
      {"a turn on another thread", [&] { ASSERT_FALSE(s->CreateTurn(mkTurn(a.id))); },
       [&](const auto& l) { return l[0].id == a.id && l[0].running && !l[1].running; }},
      {"a second turn of the first thread", [&] { ASSERT_FALSE(s->CreateTurn(second)); },
       [&](const auto& l) { return l[0].id == b.id && l[0].running; }},
      {"another turn while it runs (a later updated_at)", [&] { ASSERT_FALSE(s->CreateTurn(third)); },
       [&](const auto& l) { return l[0].id == b.id && l[0].running; }},
      {"the last one is interrupted", [&] { finish(third, TurnStatus::Interrupted); },
       [&](const auto& l) { return !l[0].running; }},
      {"a sub-agent's thread (not listed)", [&] { ASSERT_FALSE(s->CreateThread(mkThread(kUser, a.id, 9))); },
       [&](const auto& l) { return l.size() == 3; }},
      {"another user's thread (not listed)", [&] { ASSERT_FALSE(s->CreateThread(mkThread(kOther, "", 9))); },
       [&](const auto& l) { return l.size() == 3; }},
      {"a thread deleted", [&] { ASSERT_FALSE(s->DeleteThread(kUser, c.id)); },
       [&](const auto& l) { return l.size() == 2 && !find(l, c.id); }},
      {"created again under the same id", [&] { ASSERT_FALSE(s->CreateThread(b)); },
       [&](const auto& l) { return !find(l, b.id)->running; }},
  };
  std::string kept;
  // With no threads yet, the kept list reads as an empty array.
  ASSERT_FALSE(s->AppendThreadList(kUser, kept));
  EXPECT_EQ(kept, "[]");
  for (const auto& c : cases) {
    c.apply();
    EXPECT_TRUE(c.shows(s->ListThreads(kUser).value)) << c.change;
    // Twice: the first listing may make the texts, the second reads them kept.
    for (int i = 0; i < 2; ++i) {
      // Starting from "{" checks that AppendThreadList appends to the string instead of replacing
      // it.
      std::string text = "{";
      ASSERT_FALSE(s->AppendThreadList(kUser, text));
      EXPECT_EQ(text, "{" + fresh(kUser)) << c.change;
    }
    // The other user's list is checked after every change too, so a change for kUser must leave it
    // equal to a fresh encoding.
    std::string others;
    ASSERT_FALSE(s->AppendThreadList(kOther, others));
    EXPECT_EQ(others, fresh(kOther)) << c.change;
  }
}

TEST_F(StoreTest, DeleteProjectKeepsThreads) {
  Project p;
  p.id = base::NewID();
  p.user_id = kUser;
  (void)s->CreateProject(p);
  Thread t = mkThread(kUser);
  t.project_id = p.id;
  (void)s->CreateThread(t);
  // Deleting the project clears the thread's project_id, and a second delete finds nothing.
  EXPECT_FALSE(s->DeleteProject(kUser, p.id));
  EXPECT_EQ(s->Thread(kUser, t.id).value.project_id, "");
  EXPECT_EQ(s->DeleteProject(kUser, p.id), ErrNotFound);
}

TEST_F(StoreTest, EventsAreNumberedAndFolded) {
  Thread t = mkThread(kUser);
  (void)s->CreateThread(t);
  Turn turn = mkTurn(t.id);
  (void)s->CreateTurn(turn);
  Event started = ev(turn.id, "turn.started");
  started.turn = turn;
  // Sequence numbers start at 1. The appends that follow number 2 (item.started), 3–6 (the four
  // deltas), 7 (the stray delta) and 8 (the completion of an unknown item).
  EXPECT_EQ(s->Append(started).value.seq, 1);
  Event is = ev(turn.id, "item.started");
  is.item = Item{};
  is.item->id = "i1";
  is.item->status = agent::ItemStatus::InProgress;
  (void)s->Append(is);
  // The deltas with an empty field and an unknown field ("weird") are folded into the text, next
  // to the "text" delta, so the text reads "abcd"; only "output" goes to the output.
  for (auto [field, delta] : {std::pair{"text", "ab"}, {"output", "out"}, {"", "c"}, {"weird", "d"}}) {
    Event d = ev(turn.id, "item.delta");
    d.item_id = "i1";
    d.field = field;
    d.delta = delta;
    (void)s->Append(d);
  }
  Event stray = ev(turn.id, "item.delta");
  stray.item_id = "nope";
  stray.delta = "x";
  EXPECT_EQ(s->Append(stray).value.seq, 7);
  Event unknownDone = ev(turn.id, "item.completed");
  unknownDone.item = Item{};
  unknownDone.item->id = "never";
  (void)s->Append(unknownDone);
  // An event for a turn that does not exist is refused and takes no number, which is why last_seq
  // stays 8.
  EXPECT_TRUE(s->Append(ev("missing-turn", "x")).err);

  auto d = s->ReadThread(kUser, t.id).value;
  ASSERT_EQ(d.turns.size(), 1u);
  EXPECT_EQ(d.turns[0].last_seq, 8);
  // The stray delta and the completion of an item that never started add no item.
  ASSERT_EQ(d.turns[0].items.size(), 1u);
  EXPECT_EQ(d.turns[0].items[0].text, "abcd");
  EXPECT_EQ(d.turns[0].items[0].output, "out");

  // since counts as "after this seq": a negative value gives all 8 events, 6 gives seqs 7 and 8,
  // and 8 or more gives none.
  EXPECT_EQ(s->Events(kUser, turn.id, -5).events.size(), 8u);
  EXPECT_EQ(s->Events(kUser, turn.id, 6).events.size(), 2u);
  EXPECT_EQ(s->Events(kUser, turn.id, 8).events.size(), 0u);
  EXPECT_EQ(s->Events(kUser, turn.id, 99).events.size(), 0u);
  // done stays false while the turn is still running.
  EXPECT_FALSE(s->Events(kUser, turn.id, 0).done);
}

TEST_F(StoreTest, MessagesComeFromSavedTurnsInOrder) {
  Thread t = mkThread(kUser);
  (void)s->CreateThread(t);
  Turn a = mkTurn(t.id), b = mkTurn(t.id);
  (void)s->CreateTurn(a);
  (void)s->CreateTurn(b);
  Message m;
  m.role = "user";
  m.text = "second";
  (void)s->SaveMessages(b.id, {m});
  m.text = "first";
  // Only b's message is saved so far, so a lists nothing.
  EXPECT_EQ(s->Messages(kUser, t.id).value.size(), 1u);  // a has not saved yet
  (void)s->SaveMessages(a.id, {m});
  auto msgs = s->Messages(kUser, t.id).value;
  ASSERT_EQ(msgs.size(), 2u);
  // Messages come in turn order (a before b), not in the order they were saved.
  EXPECT_EQ(msgs[0].text, "first");
  EXPECT_EQ(s->SaveMessages("missing", {}), ErrNotFound);
}

// A new turn's history starts at the thread's last compaction mark,
// whether the turn that holds it is packed, kept whole or saved again.
TEST_F(StoreTest, HistoryStartsAtTheLastCompactionMark) {
  auto msg = [](const std::string& text) {
    Message m;
    m.role = "user";
    m.text = text;
    // Any text starting with "cp" is marked as a compaction mark.
    m.compacted = text.starts_with("cp");
    return m;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> turns;  // texts; "cp..." are compaction marks; "odd..." are kept whole
    std::vector<std::string> want;
  } cases[] = {
      {"none", {{"a", "b"}, {"c"}}, {"a", "b", "c"}},
      {"first message", {{"a"}, {"cp1", "b"}, {"c"}}, {"cp1", "b", "c"}},
      {"mid turn", {{"a"}, {"b", "cp1", "c"}, {"d"}}, {"cp1", "c", "d"}},
      {"the last of two", {{"cp1", "a"}, {"cp2", "b", "cp3", "c"}, {}}, {"cp3", "c"}},
      {"in the last turn", {{"a"}, {"b"}, {"cp1"}}, {"cp1"}},
      {"in a turn kept whole", {{"a"}, {"odd", "cp1", "b"}, {"c"}}, {"cp1", "b", "c"}},
      {"empty thread", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thread t = mkThread(kUser);
    (void)s->CreateThread(t);
    std::vector<std::string> all;
    for (const auto& texts : c.turns) {
      Turn tu = mkTurn(t.id);
      (void)s->CreateTurn(tu);
      std::vector<Message> msgs;
      for (const auto& x : texts) {
        msgs.push_back(msg(x));
        // A binary JSON value has no compact form, so this turn's messages are stored whole
        // instead of packed.
        if (x.starts_with("odd")) msgs.back().server = Json::binary({1});
        all.push_back(x);
      }
      // Saving twice replaces the first list. The mark "cp-replaced" must not count, which the
      // "none" case checks by still expecting a, b, c.
      ASSERT_FALSE(s->SaveMessages(tu.id, {msg("replaced"), msg("cp-replaced")}));
      ASSERT_FALSE(s->SaveMessages(tu.id, msgs));
    }
    auto texts = [](const std::vector<Message>& ms) {
      std::vector<std::string> out;
      for (const auto& m : ms) out.push_back(m.text);
      return out;
    };
    auto got = s->History(kUser, t.id);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(texts(got.value), c.want);
    // Messages ignores the marks and gives every text of every turn in order.
    EXPECT_EQ(texts(s->Messages(kUser, t.id).value), all);
    // The plain form of the store interface gives the same.
    EXPECT_EQ(texts(s->Store::History(kUser, t.id).value), c.want);
  }
  // A thread of another user answers ErrNotFound, even though the thread id is new.
  EXPECT_EQ(s->History(kOther, mkThread(kUser).id).err, ErrNotFound);
}

class FollowTest : public StoreTest {
 protected:
  Thread t = mkThread(kUser);
  Turn turn = mkTurn(t.id);
  void SetUp() override {
    (void)s->CreateThread(t);
    (void)s->CreateTurn(turn);
  }
  void finish() { (void)s->Append(ended(turn, agent::TurnStatus::Completed)); }
  // The 60-second heartbeat never fires in these tests, so only events are collected. Follow's
  // error is ignored here.
  std::vector<int64_t> follow(const base::Ctx& ctx, int64_t since) {
    std::vector<int64_t> seqs;
    (void)Follow(ctx, *s, kUser, turn.id, since, 60s, [&](const Event* e) -> base::Error {
      if (e) seqs.push_back(e->seq);
      return nullptr;
    });
    return seqs;
  }
};

TEST_F(FollowTest, FinishedTurn) {
  (void)s->Append(ev(turn.id, "x"));
  // The x event is seq 1 and the completion is seq 2.
  finish();
  // With since 2 and the turn finished, Follow returns at once with nothing, instead of waiting on
  // a subscription.
  EXPECT_EQ(follow(base::Background(), 2), std::vector<int64_t>{});
  EXPECT_EQ(follow(base::Background(), 0), (std::vector<int64_t>{1, 2}));
}

TEST_F(FollowTest, CancelledContextStillDeliversLoggedEvents) {
  (void)s->Append(ev(turn.id, "x"));
  (void)s->Append(ev(turn.id, "x"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The turn is still running. Without the cancellation Follow would wait; with it, Follow still
  // replays seqs 1 and 2 and then returns.
  cancel();
  EXPECT_EQ(follow(ctx, 0), (std::vector<int64_t>{1, 2}));
}

TEST_F(FollowTest, LiveFollowersSeeEveryEventOnce) {
  constexpr int kEvents = 2000;
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> followers;
  // The followers may start before, during or after the appends, so the hand-over from replay to
  // subscription is hit at different points.
  for (auto& g : got) followers.emplace_back([&, &g = g] { g = follow(base::Background(), 0); });
  for (int i = 0; i < kEvents; ++i) (void)s->Append(ev(turn.id, "x"));
  finish();
  for (auto& f : followers) f.join();
  for (const auto& g : got) {
    // 2000 deltas plus the completion make 2001 events. Each follower must get seqs 1..2001
    // exactly once and in order.
    ASSERT_EQ(g.size(), static_cast<size_t>(kEvents + 1));
    for (size_t i = 0; i < g.size(); ++i) ASSERT_EQ(g[i], static_cast<int64_t>(i + 1));
  }
}

TEST_F(FollowTest, HeartbeatsAndDeletedThread) {
  int beats = 0;
  std::thread deleter([&] {
    std::this_thread::sleep_for(100ms);
    (void)s->DeleteThread(kUser, t.id);
    (void)s->Append(ev(turn.id, "x"));  // the turn is gone: nothing is logged, nobody is woken
  });
  // The follower polls on each heartbeat and then sees the turn is gone.
  base::Error err = Follow(base::Background(), *s, kUser, turn.id, 0, 20ms, [&](const Event* e) -> base::Error {
    if (!e) ++beats;
    return nullptr;
  });
  deleter.join();
  EXPECT_EQ(err, ErrNotFound);
  // The deletion comes after about 100 ms and a beat every 20 ms, so at least one beat must be
  // counted before the follower ends.
  EXPECT_GE(beats, 1);
}

TEST_F(FollowTest, DeletingTheThreadEndsAWaitingFollowerAtOnce) {
  (void)s->Append(ev(turn.id, "x"));
  std::thread deleter([&] {
    std::this_thread::sleep_for(50ms);
    (void)s->DeleteThread(kUser, t.id);
  });
  // No heartbeat would come for an hour: only the deletion can end the wait.
  base::Error err =
      Follow(base::Background(), *s, kUser, turn.id, 0, 3600s, [](const Event*) { return base::Error(); });
  deleter.join();
  // The deletion, not a heartbeat, ends the wait, and it ends it with ErrNotFound.
  EXPECT_EQ(err, ErrNotFound);
}

TEST_F(FollowTest, CallbackFailureStops) {
  for (int i = 0; i < 5; ++i) (void)s->Append(ev(turn.id, "x"));
  int n = 0;
  base::Error err = Follow(base::Background(), *s, kUser, turn.id, 0, 60s,
                           [&](const Event*) -> base::Error { return ++n == 2 ? base::NewError("stop") : nullptr; });
  EXPECT_FALSE(err);
  // n stays at 2, so no event after the failing one reached the callback, and Follow returned
  // without an error.
  EXPECT_EQ(n, 2);
}

namespace {
// The process's own thread count, as its status reports it.
int threadCount() { return static_cast<int>(pelmora::testing::SelfStatus("Threads")); }

// What one subscriber saw: the seqs in order, the end, and whether a callback
// ran on the given thread or overlapped another of its own.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> seqs;
  int ends = 0;
  base::Error end;
  bool on_thread = false, overlapped = false;
  // Counted outside the mutex: a count already above zero on entry means another callback of the
  // same subscriber is running at the same moment, which the mutex alone would hide by making the
  // two wait in turn.
  std::atomic<int> inside{0};
  // The thread that built this Seen, normally the test's own. A callback running there means it
  // was called from within Subscribe or Append rather than from the store's delivery thread.
  std::thread::id forbidden = std::this_thread::get_id();

  EventFn onEvent() {
    return [this](const Event& e) {
      if (inside++) overlapped = true;
      std::lock_guard g(mu);
      if (std::this_thread::get_id() == forbidden) on_thread = true;
      seqs.push_back(e.seq);
      --inside;
    };
  }
  EndFn onEnd() {
    return [this](const base::Error& err) {
      std::lock_guard g(mu);
      ++ends;
      end = err;
      cv.notify_all();
    };
  }
  bool waitEnd(std::chrono::seconds limit = 20s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return ends > 0; });
  }
};

// Both ends are included, and from > to gives an empty list.
std::vector<int64_t> upTo(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}
}  // namespace

TEST_F(FollowTest, SubscriptionsReplayFromSinceThenFollowAndEndAfterTheLastEvent) {
  struct Case {
    int64_t since;
    int before, after;  // events appended before and after subscribing (the last one finishes the turn)
    std::vector<int64_t> want;
  };
  // For example, {2, 3, 2} logs events 1–3, subscribes with since 2 and then appends 4 and 5, so
  // 3..5 are wanted. {3, 3, 0} and {9, 3, 0} subscribe to a turn already finished at seq 3 and get
  // no events but still one end.
  const std::vector<Case> cases = {
      {0, 0, 3, upTo(1, 3)}, {-5, 2, 2, upTo(1, 4)}, {2, 3, 2, upTo(3, 5)},
      {3, 3, 0, {}},         {9, 3, 0, {}},          {4, 2, 4, upTo(5, 6)},
  };
  for (const auto& c : cases) {
    auto st = NewInMemoryStore();
    Thread th = mkThread(kUser);
    Turn tu = mkTurn(th.id);
    (void)st->CreateThread(th);
    (void)st->CreateTurn(tu);
    int total = c.before + c.after;
    auto append = [&](int i) {
      // The last event finishes the turn, which is what ends the subscription.
      Event e = ev(tu.id, i == total ? "turn.completed" : "item.delta");
      if (i == total) {
        Turn done = tu;
        done.status = agent::TurnStatus::Completed;
        e.turn = done;
      }
      (void)st->Append(e);
    };
    for (int i = 1; i <= c.before; ++i) append(i);
    Seen seen;
    auto sub = st->Subscribe(kUser, tu.id, c.since, seen.onEvent(), seen.onEnd());
    ASSERT_TRUE(sub.ok());
    for (int i = c.before + 1; i <= total; ++i) append(i);
    ASSERT_TRUE(seen.waitEnd()) << "since " << c.since;
    std::lock_guard g(seen.mu);
    EXPECT_EQ(seen.seqs, c.want) << "since " << c.since;
    EXPECT_EQ(seen.ends, 1);
    // A turn that finished normally ends its subscribers with no error.
    EXPECT_FALSE(seen.end);
    EXPECT_FALSE(seen.on_thread);
    EXPECT_FALSE(seen.overlapped);
  }
  // A missing turn, or another user's, is refused and calls nothing.
  Seen none;
  EXPECT_EQ(s->Subscribe(kOther, turn.id, 0, none.onEvent(), none.onEnd()).err, ErrNotFound);
  EXPECT_EQ(s->Subscribe(kUser, "missing", 0, none.onEvent(), none.onEnd()).err, ErrNotFound);
  // A refused subscription leaves no registration behind.
  EXPECT_EQ(s->Subscriptions(), 0u);
}

TEST_F(FollowTest, DroppedHandleStopsAndDeletingTheThreadEndsAtOnce) {
  Seen dropped, deleted;
  auto a = s->Subscribe(kUser, turn.id, 0, dropped.onEvent(), dropped.onEnd());
  auto b = s->Subscribe(kUser, turn.id, 0, deleted.onEvent(), deleted.onEnd());
  ASSERT_TRUE(a.ok() && b.ok());
  (void)s->Append(ev(turn.id, "x"));
  a.value.reset();  // once this returns, nothing reaches it any more
  size_t seenByDropped;
  {
    std::lock_guard g(dropped.mu);
    // What the dropped subscriber saw at the moment its handle was released; nothing may be added
    // after that.
    seenByDropped = dropped.seqs.size();
  }
  (void)s->Append(ev(turn.id, "x"));
  // The turn never finishes: deleting its thread ends the follower anyway.
  ASSERT_EQ(s->DeleteThread(kUser, t.id), nullptr);
  ASSERT_TRUE(deleted.waitEnd());
  EXPECT_EQ(deleted.end, ErrNotFound);
  // Two events were appended, but the deletion may end the follower before both are delivered.
  EXPECT_LE(deleted.seqs.size(), 2u);
  std::lock_guard g(dropped.mu);
  EXPECT_EQ(dropped.seqs.size(), seenByDropped);
  // Releasing the handle ends delivery without calling the end callback.
  EXPECT_EQ(dropped.ends, 0);
  // Both the released and the ended subscription are gone from the store.
  EXPECT_EQ(s->Subscriptions(), 0u);
}

TEST_F(FollowTest, ThousandFollowersOpenAndDropWithoutAThreadEach) {
  constexpr int kFollowers = 1000, kEvents = 3000;
  // The store's delivery thread exists from the first subscription on.
  Seen warm;
  auto first = s->Subscribe(kUser, turn.id, 0, warm.onEvent(), warm.onEnd());
  // Counted after the first subscription, so the delivery thread is already included in before.
  const int before = threadCount();
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    for (int i = 0; i < kEvents && !stop; ++i) (void)s->Append(ev(turn.id, "item.delta"));
    finish();
  });
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<SubscriptionPtr> kept;
  int peak = 0;
  for (int i = 0; i < kFollowers; ++i) {
    seen.push_back(std::make_unique<Seen>());
    auto sub = s->Subscribe(kUser, turn.id, 0, seen.back()->onEvent(), seen.back()->onEnd());
    ASSERT_TRUE(sub.ok());
    // Odd subscribers release their handle at once; even ones are kept until the end.
    if (i % 2) {
      sub.value.reset();  // dropped while the turn streams
    } else {
      kept.push_back(std::move(sub.value));
    }
    // The thread count is sampled every hundredth subscriber while the turn is streaming.
    if (i % 100 == 0) peak = std::max(peak, threadCount());
  }
  appender.join();
  EXPECT_LE(peak, before + 1);  // the appender only
  // Only the kept followers are checked. Each must get all 3000 deltas plus the completion, in
  // order, off the test thread and one at a time.
  for (int i = 0; i < kFollowers; i += 2) {
    Seen& f = *seen[i];
    ASSERT_TRUE(f.waitEnd()) << i;
    std::lock_guard g(f.mu);
    ASSERT_EQ(f.seqs, upTo(1, kEvents + 1)) << i;
    EXPECT_FALSE(f.end);
    EXPECT_FALSE(f.on_thread || f.overlapped) << i;
  }
  // With the appender joined, no thread is left beyond those counted in before.
  EXPECT_LE(threadCount(), before);
  EXPECT_EQ(s->Subscriptions(), 0u);
}

// Followers spread over every delivery lane, reading a packed log that each
// lane decodes for itself: each gets every event in order, one at a time,
// and the encoding shared by the lanes hands each event its own text.
TEST_F(FollowTest, FollowersOnEveryLaneGetEveryEventInOrderWithItsText) {
  constexpr int kEvents = 200;
  // 199 deltas plus the completion make seqs 1..200. The completion packs the turn before anyone
  // subscribes.
  for (int i = 1; i < kEvents; ++i) (void)s->Append(ev(turn.id, "item.delta"));
  finish();
  ASSERT_TRUE(s->Packed(turn.id));
  std::atomic<int> encoded{0};
  // Counts every encoding it makes, and the encoded text of an event is just its seq.
  EventEncoding texts([&](const Event& e) {
    ++encoded;
    return std::to_string(e.seq);
  });
  constexpr size_t kFollowers = kDeliveryLanes * kLaneBlock;
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<SubscriptionPtr> kept;
  std::atomic<int> wrong{0};
  for (size_t i = 0; i < kFollowers; ++i) {
    seen.push_back(std::make_unique<Seen>());
    auto on = seen.back()->onEvent();
    auto sub = s->Subscribe(
        kUser, turn.id, 0,
        [&, on](const Event& e) {
          // Each delivered event must carry its own text, not the one of another event decoded by
          // another lane.
          if (*texts.Of(e) != std::to_string(e.seq)) ++wrong;
          on(e);
        },
        seen.back()->onEnd());
    ASSERT_TRUE(sub.ok());
    kept.push_back(std::move(sub.value));
  }
  for (size_t i = 0; i < kFollowers; ++i) {
    Seen& f = *seen[i];
    ASSERT_TRUE(f.waitEnd()) << i;
    std::lock_guard g(f.mu);
    ASSERT_EQ(f.seqs, upTo(1, kEvents)) << i;
    EXPECT_FALSE(f.overlapped) << i;
  }
  EXPECT_EQ(wrong.load(), 0);
  // Every one of the 200 events was encoded at least once.
  EXPECT_GE(encoded.load(), kEvents);
}

TEST_F(StoreTest, EventRecordsAreSharedAndCopiedOnWrite) {
  Thread th = mkThread(kUser);
  Turn tu = mkTurn(th.id);
  (void)s->CreateThread(th);
  (void)s->CreateTurn(tu);
  Event e = ev(tu.id, "item.started");
  e.item = Item{};
  e.item->id = "i1";
  e.item->text = "as logged";
  (void)s->Append(e);
  auto r = s->Events(kUser, tu.id, 0);
  ASSERT_EQ(r.events.size(), 1u);
  Event copy = r.events[0];
  copy.item->text = "changed";  // the copy's own record from here on
  // Changing the copy's item did not change what the store hands out or what it folds.
  EXPECT_EQ(s->Events(kUser, tu.id, 0).events[0].item->text, "as logged");
  EXPECT_EQ(s->ReadThread(kUser, th.id).value.turns[0].items[0].text, "as logged");
  // Keeps events small enough to be copied cheaply for every follower.
  EXPECT_LE(sizeof(Event), 256u);
}

// An answer's item.completed may take its text from the item's text deltas
// (an empty `streamed`): it then holds those very pieces, and every read
// (the item, the thread, the pulled events, the packed log) gives the joined
// text. Output deltas among them, or none at all, give a plain text.
TEST_F(StoreTest, ACompletedAnswerTakesItsStreamedPiecesAndReadsWhole) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> deltas;  // field, piece
    std::string text;                                         // the item's text
    bool pieces;                                              // held as the streamed pieces
  } cases[] = {
      {"text deltas", {{"text", "caf\xC3"}, {"text", "\xA9 \"q\" "}, {"text", "\\\n"}}, "caf\xC3\xA9 \"q\" \\\n", true},
      {"with another item's between", {{"text", "a"}, {"", "other"}, {"text", "b"}}, "ab", true},
      {"with output deltas", {{"text", "a"}, {"output", "out"}, {"text", "b"}}, "ab", false},
      {"none", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Thread th = mkThread(kUser);
    Turn tu = mkTurn(th.id);
    (void)s->CreateThread(th);
    (void)s->CreateTurn(tu);
    Item item{.id = "answer", .turn_id = tu.id, .type = ItemType::AgentMessage};
    Event st = ev(tu.id, "item.started");
    st.item = item;
    (void)s->Append(st);
    Event other = ev(tu.id, "item.started");
    other.item = Item{.id = "other", .turn_id = tu.id, .type = ItemType::Reasoning};
    (void)s->Append(other);
    std::vector<const Event*> logged;  // the text deltas as logged
    std::mutex mu;
    auto sub = s->Subscribe(
        kUser, tu.id, 0,
        [&](const Event& e) {
          std::lock_guard g(mu);
          if (e.type == EventType::ItemDelta && e.item_id == "answer" && e.field == "text") logged.push_back(&e);
        },
        [](const base::Error&) {});
    for (const auto& [field, piece] : c.deltas) {
      Event d = ev(tu.id, "item.delta");
      d.item_id = field.empty() ? "other" : "answer";
      d.field = field.empty() ? "text" : field;
      d.delta = piece;
      (void)s->Append(d);
    }
    item.status = ItemStatus::Failed;
    // An empty streamed marks a completion whose text is to be taken from the item's text deltas.
    item.streamed = std::make_shared<const StreamedText>();
    Event done = ev(tu.id, "item.completed");
    done.item = item;
    auto r = s->Append(done);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value.item);
    EXPECT_EQ(TextOf(*r.value.item), c.text);
    EXPECT_EQ(r.value.item->streamed != nullptr, c.pieces);
    if (c.pieces) {
      const auto& held = r.value.item->streamed->deltas;
      // Delivery is asynchronous, so the test waits until the subscriber has seen as many text
      // deltas as the item holds.
      ASSERT_TRUE(pelmora::testing::Eventually([&] {
        std::lock_guard g(mu);
        return logged.size() == held.size();
      }));
      std::lock_guard g(mu);
      // Compares pointers: the item must hold the very event records that were delivered, not
      // copies of them.
      for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(held[i].get(), logged[i]) << "not the logged delta " << i;
    }
    // Every read must give the joined text and no pieces.
    auto whole = [&](const char* read, const Item& got) {
      EXPECT_EQ(got.text, c.text) << read;
      EXPECT_FALSE(got.streamed) << read;
    };
    whole("the item", s->TurnItem(tu.id, "answer").value);
    whole("the thread", s->ReadThread(kUser, th.id).value.turns[0].items[0]);
    auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& e : s->Events(kUser, tu.id, 0).events) {
        if (e.type == EventType::ItemCompleted) whole("the events", *e.item);
        out.push_back(base::Encode(ToJSON(e)));
      }
      return out;
    };
    // The encoded events before the turn ends; after packing they must read the same, with only
    // the completion added at the end.
    const std::vector<std::string> before = lines();
    (void)s->Append(ended(tu, TurnStatus::Interrupted));
    ASSERT_TRUE(s->Packed(tu.id));
    std::vector<std::string> after = lines();
    ASSERT_EQ(after.size(), before.size() + 1);
    after.pop_back();
    EXPECT_EQ(after, before);
    whole("the packed thread", s->ReadThread(kUser, th.id).value.turns[0].items[0]);
  }
}

// A finished turn's log is packed; every event must still come back, for any
// since and through both the pull and the push paths, as the very bytes it
// was first served as.
TEST_F(StoreTest, PackedFinishedTurnsServeEveryEventByteForByte) {
  Thread th = mkThread(kUser);
  Turn tu = mkTurn(th.id);
  (void)s->CreateThread(th);
  (void)s->CreateTurn(tu);
  auto line = [](const Event& e) { return base::Encode(ToJSON(e)); };
  std::vector<std::string> before;
  auto add = [&](Event e) {
    e.turn_id = tu.id;
    before.push_back(line(s->Append(std::move(e)).value));
  };
  Event st = ev(tu.id, "turn.started");
  st.turn = tu;
  add(st);
  Item item;
  item.id = "i1";
  item.turn_id = tu.id;
  item.type = ItemType::Command;
  item.status = ItemStatus::InProgress;
  item.command = "ls";
  Event is = ev(tu.id, "item.started");
  is.item = item;
  add(is);
  // A fixed seed makes every run choose the same fields and pieces.
  std::mt19937 rng(7);
  // The pieces include an empty piece, multi-byte UTF-8, an embedded NUL, quotes and escapes, and
  // bytes that are not valid UTF-8.
  std::string pieces[] = {"", "a", "\xe4\xb8\xad\xe6\x96\x87", std::string("nul\0in", 6), "\"quoted\\\n", "\xff\xfe"};
  for (int i = 0; i < 300; ++i) {
    Event d = ev(tu.id, "item.delta");
    // Every seventh delta names an item that never started.
    d.item_id = i % 7 == 0 ? "unknown-" + std::to_string(i % 3) : "i1";
    d.field = std::array{"text", "output", "", "other"}[rng() % 4];
    d.delta = pieces[rng() % std::size(pieces)] + std::to_string(rng() % 1000);
    add(d);
  }
  Event odd = ev(tu.id, "item.delta");  // a delta with every member set
  odd.turn = tu;
  odd.item = item;
  odd.item_id = "i1";
  odd.field = "f";
  odd.delta = "d";
  add(odd);
  item.status = ItemStatus::Completed;
  item.output = "all of it";
  item.exit_code = 0;
  Event ic = ev(tu.id, "item.completed");
  ic.item = item;
  add(ic);
  add(ended(tu, TurnStatus::Completed));
  ASSERT_TRUE(s->Packed(tu.id));
  Event late = ev(tu.id, "item.delta");  // logged after the packing: kept whole after the packed events
  late.item_id = "i1";
  late.delta = "late";
  add(late);

  const int64_t n = static_cast<int64_t>(before.size());
  // The since values cover a negative value, zero, one, the middle, the last two events, the exact
  // end and past the end. For example, since n - 2 must give the last two events.
  for (int64_t since : {int64_t{-3}, int64_t{0}, int64_t{1}, int64_t{150}, n - 2, n - 1, n, n + 5}) {
    SCOPED_TRACE(since);
    auto got = s->Events(kUser, tu.id, since).events;
    // A negative since reads from the start, and one past the end reads nothing.
    int64_t from = std::clamp<int64_t>(since, 0, n);
    ASSERT_EQ(static_cast<int64_t>(got.size()), n - from);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(line(got[i]), before[from + i]) << "seq " << from + i + 1;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> pushed;
    bool ended = false;
    // The push path is checked with the same since. The turn is finished, so the end follows the
    // replay.
    auto sub = s->Subscribe(
        kUser, tu.id, since,
        [&](const Event& e) {
          std::lock_guard g(mu);
          pushed.push_back(line(e));
        },
        [&](const base::Error&) {
          std::lock_guard g(mu);
          ended = true;
          cv.notify_all();
        });
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return ended; }));
    ASSERT_EQ(static_cast<int64_t>(pushed.size()), n - from);
    for (size_t i = 0; i < pushed.size(); ++i) ASSERT_EQ(pushed[i], before[from + i]) << "seq " << from + i + 1;
  }
  // The folded items and the thread's detail are those of the whole log.
  auto d = s->ReadThread(kUser, th.id).value;
  ASSERT_EQ(d.turns[0].items.size(), 1u);
  EXPECT_EQ(d.turns[0].items[0].output, "all of it");
  EXPECT_EQ(d.turns[0].last_seq, n);
}

// The packed form keeps each record in a compact form of its own: every
// member of every item and turn record, the folded items (also ones whose
// text differs from their pieces, or whose pieces interleave with another
// item's), and logs wide enough to need two-byte codes.
TEST_F(StoreTest, PackedTurnsKeepEveryRecordMemberAndTheFoldedItems) {
  for (int items : {3, 300}) {
    SCOPED_TRACE(items);
    // Store a gets the whole turn and packs it; store b gets the same events
    // but the turn.completed, so its log and folded items stay whole.
    auto b = NewInMemoryStore();
    Thread th = mkThread(kUser);
    Turn tu = mkTurn(th.id);
    for (auto* st : {s.get(), b.get()}) {
      (void)st->CreateThread(th);
      (void)st->CreateTurn(tu);
    }
    std::vector<std::string> before;
    auto add = [&](Event e, bool both = true) {
      e.turn_id = tu.id;
      if (both) (void)b->Append(e);
      before.push_back(base::Encode(ToJSON(s->Append(std::move(e)).value)));
    };
    Turn started = tu;
    // Microsecond precision, so the packed form must keep time below the second.
    started.created_at = base::Time(std::chrono::microseconds(1700000000123456));
    Event ts = ev(tu.id, "turn.started");
    ts.turn = started;
    add(ts);
    Item full;
    full.turn_id = tu.id;
    full.type = ItemType::Subagent;
    // A text with a byte that is not valid UTF-8, and an output with an embedded NUL.
    full.text = "text \xff";
    full.images = {"/v1/attachments/a", ""};
    full.command = "ls -l";
    full.cwd = "/workspace";
    full.output = std::string("nul\0out", 7);
    full.exit_code = -1;
    full.changes = {FileChange{"a.txt", "update", "@@ -1 +1 @@\n-a\n+b\n"}, FileChange{"b", "delete", ""}};
    full.action = "open_page";
    full.query = "q \"x\"";
    full.results = {SearchResult{"t", "https://example.test/x", "snip", "site", "icon"}, SearchResult{}};
    full.kind = "html";
    full.title = "T";
    full.url = "https://example.test/";
    full.path = "out/index.html";
    full.agent_ids = {"c1", "c2"};
    for (int i = 0; i < items; ++i) {
      std::string id = "item-" + std::to_string(i);
      Item it;
      // Every third item copies every member of full.
      if (i % 3 == 0) it = full;
      it.id = id;
      it.turn_id = tu.id;
      it.type = i % 3 == 0 ? ItemType::Subagent : ItemType::AgentMessage;
      it.status = ItemStatus::InProgress;
      Event is = ev(tu.id, "item.started");
      is.item = it;
      add(is);
      // Pieces: of this item, interleaved with the previous item's output.
      for (int k = 0; k < 3; ++k) {
        Event d = ev(tu.id, "item.delta");
        d.item_id = id;
        d.field = "text";
        d.delta = "p" + std::to_string(k) + "\xe4\xb8\xad";
        add(d);
        // For even i above zero, each text piece is followed by an output delta of the previous
        // item, so the two items' pieces interleave.
        if (i > 0 && i % 2 == 0) {
          Event o = ev(tu.id, "item.delta");
          o.item_id = "item-" + std::to_string(i - 1);
          o.field = "output";
          o.delta = "o" + std::to_string(k);
          add(o);
        }
      }
      if (i % 5 == 4) continue;  // never completed: the folded item is the started one plus its pieces
      it.status = i % 2 ? ItemStatus::Failed : ItemStatus::Completed;
      // For i % 3 == 1 the text stays empty, and for i % 3 == 0 it starts with full.text, so in
      // both the text differs from the joined pieces. Only for i % 3 == 2 are they equal.
      if (i % 3 != 1) it.text = (i % 3 == 0 ? full.text : "") + "p0\xe4\xb8\xadp1\xe4\xb8\xadp2\xe4\xb8\xad";
      Event ic = ev(tu.id, "item.completed");
      ic.item = it;
      add(ic);
    }
    Event dup = ev(tu.id, "item.started");  // a second item of an id: folded apart, found by neither
    dup.item = full;
    dup.item->id = "item-0";
    add(dup);
    Turn done = started;
    done.status = TurnStatus::Failed;
    done.error = "model_error";
    done.completed_at = base::Time(std::chrono::microseconds(1700000009000001));
    Usage u;
    u.model = "m";
    // Token counts beyond 32 bits.
    u.input_tokens = 1234567890123;
    u.cached_tokens = 7;
    u.output_tokens = 8;
    u.reasoning_tokens = 9;
    u.model_calls = 2;
    u.tool_calls = {{"shell", 3}, {"web_search", 1}};
    // 0.1 + 0.2 is not exactly 0.3, so the bits of the double must come back unchanged.
    u.credits = 0.1 + 0.2;
    u.estimated = true;
    u.cost_nano = -5;
    u.credits_milli = 300;
    done.usage = u;
    Event fin = ev(tu.id, "turn.completed");
    fin.turn = done;
    // Store b never gets the completion, so its log stays unpacked as a reference.
    add(fin, false);
    ASSERT_TRUE(s->Packed(tu.id));
    ASSERT_FALSE(b->Packed(tu.id));

    auto got = s->Events(kUser, tu.id, 0).events;
    ASSERT_EQ(got.size(), before.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(base::Encode(ToJSON(got[i])), before[i]) << "seq " << i + 1;
    const Usage& back = *got.back().turn->usage;
    EXPECT_EQ(back.cost_nano, -5);  // members the wire form leaves out
    EXPECT_EQ(back.credits_milli, 300);
    EXPECT_EQ(back.credits, 0.1 + 0.2);

    auto folded = [](Store& st, const std::string& id) {
      return base::Encode(ToJSONList(st.ReadThread(kUser, id).value.turns.at(0).items));
    };
    EXPECT_EQ(folded(*s, th.id), folded(*b, th.id));
    // One item per id, plus the duplicate started under item-0.
    EXPECT_EQ(s->ReadThread(kUser, th.id).value.turns[0].items.size(), static_cast<size_t>(items + 1));
    // An event after the packing folds into the items as it would have before.
    for (auto* st : {s.get(), b.get()}) {
      Event late = ev(tu.id, "item.delta");
      late.item_id = "item-0";
      late.field = "output";
      late.delta = " late";
      (void)st->Append(late);
    }
    EXPECT_EQ(folded(*s, th.id), folded(*b, th.id));
    EXPECT_EQ(s->Events(kUser, tu.id, 0).events.size(), before.size() + 1);
  }
}

// Saved messages are kept in a compact form; they come back equal in every
// member, JSON values included (kinds, key order, numbers, bytes as given).
TEST_F(StoreTest, SavedMessagesComeBackEqualInEveryMember) {
  Thread t = mkThread(kUser);
  (void)s->CreateThread(t);
  Turn a = mkTurn(t.id), b = mkTurn(t.id);
  (void)s->CreateTurn(a);
  (void)s->CreateTurn(b);
  Message m;
  m.role = "assistant";
  // An embedded NUL and a byte that is not valid UTF-8 in the text.
  m.text = std::string("te\0xt \xff", 8);
  m.reasoning = "why";
  m.images = {"img1", ""};
  Json args = Json::object();
  args["z"] = -3;
  // The array covers a negative zero, a very large double, the largest 64-bit unsigned value, null
  // and both booleans. They check that number kinds and sign bits survive.
  args["a"] = Json::array({1.5, -0.0, 1e300, uint64_t{18446744073709551615u}, nullptr, true, false});
  args["s"] = "\xe4\xb8\xad \xfe";
  args["o"] = Json::object({{"k", Json::object()}, {"e", Json::array()}});
  // The second call has null args and only raw argument text.
  m.calls = {ToolCall{"c1", "shell", args, ""}, ToolCall{"c2", "x", Json(), "{\"raw\": 1}"}};
  m.call_id = "cid";
  m.server = Json::object({{"id", "srv"}});
  m.compacted = true;
  m.prompt_tokens = 4242;
  m.image_data = {"data:image/png;base64,AAAA"};
  Message tool;
  tool.role = "tool";
  tool.call_id = "c1";
  tool.text = "out";
  Message odd = tool;  // a JSON kind without a compact form: kept whole
  odd.server = Json::binary({1, 2, 3});
  ASSERT_FALSE(s->SaveMessages(a.id, {m, tool}));
  // The messages are saved to two turns, so the packed ones (a) and the whole one (b) are read
  // back together.
  ASSERT_FALSE(s->SaveMessages(b.id, {odd}));

  auto got = s->Messages(kUser, t.id).value;
  ASSERT_EQ(got.size(), 3u);
  std::vector<Message> want = {m, tool, odd};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base::Encode(ToJSON(got[i])), base::Encode(ToJSON(want[i])));
    EXPECT_EQ(got[i].image_data, want[i].image_data);
    EXPECT_EQ(got[i].server, want[i].server);
    ASSERT_EQ(got[i].calls.size(), want[i].calls.size());
    for (size_t k = 0; k < want[i].calls.size(); ++k) {
      EXPECT_EQ(got[i].calls[k].args, want[i].calls[k].args);
      EXPECT_EQ(got[i].calls[k].args.type(), want[i].calls[k].args.type());
      EXPECT_EQ(got[i].calls[k].args_text, want[i].calls[k].args_text);
    }
  }
  EXPECT_EQ(got[0].calls[0].args["z"].type(), Json::value_t::number_integer);
  // The largest unsigned value keeps its unsigned kind instead of turning into a float.
  EXPECT_EQ(got[0].calls[0].args["a"][3].type(), Json::value_t::number_unsigned);
  EXPECT_TRUE(std::signbit(got[0].calls[0].args["a"][1].get<double>()));
  // "z" was inserted first and must still come first.
  EXPECT_EQ(got[0].calls[0].args.begin().key(), "z");  // key order as given
}

// A finished turn's saved messages share the texts its packed log holds (the
// streamed answer and reasoning), saved before the packing as a turn does or
// after it; they come back equal either way, also texts that match no piece.
TEST_F(StoreTest, SavedMessagesShareThePackedTextsAndComeBackEqual) {
  // An answer of 8003 bytes containing a multi-byte character, and a reasoning of 204 bytes, both
  // long enough for the shared lookup to be tried.
  const std::string answer = std::string(5000, 'a') + "\xe4\xb8\xad" + std::string(3000, 'b');
  const std::string reasoning = "why " + std::string(200, 'r');
  for (bool savedFirst : {true, false}) {
    SCOPED_TRACE(savedFirst);
    Thread th = mkThread(kUser);
    Turn tu = mkTurn(th.id);
    (void)s->CreateThread(th);
    (void)s->CreateTurn(tu);
    auto stream = [&](const std::string& id, ItemType type, const std::string& text) {
      Item it;
      it.id = id;
      it.turn_id = tu.id;
      it.type = type;
      it.status = ItemStatus::InProgress;
      Event st = ev(tu.id, "item.started");
      st.item = it;
      (void)s->Append(st);
      // The text is streamed in 700-byte deltas.
      for (size_t at = 0; at < text.size(); at += 700) {
        Event d = ev(tu.id, "item.delta");
        d.item_id = id;
        d.field = "text";
        d.delta = text.substr(at, 700);
        (void)s->Append(d);
      }
      it.status = ItemStatus::Completed;
      it.text = text;
      Event done = ev(tu.id, "item.completed");
      done.item = it;
      (void)s->Append(done);
    };
    stream("r1", ItemType::Reasoning, reasoning);
    stream("m1", ItemType::AgentMessage, answer);
    Message user;
    user.role = "user";
    // 100 bytes long enough to be looked up, but found in no piece, so it is kept inline.
    user.text = std::string(100, 'u');  // in no piece
    Message reply;
    reply.role = "assistant";
    reply.text = answer;
    reply.reasoning = reasoning;
    Message other = reply;
    // Starts one byte into the answer, so it begins partway through the first piece.
    other.text = answer.substr(1);  // a part of a piece run only
    other.reasoning = "";
    std::vector<Message> msgs = {user, reply, other};
    if (savedFirst) {
      ASSERT_FALSE(s->SaveMessages(tu.id, msgs));
    }
    (void)s->Append(ended(tu, TurnStatus::Completed));
    ASSERT_TRUE(s->Packed(tu.id));
    if (!savedFirst) {
      ASSERT_FALSE(s->SaveMessages(tu.id, msgs));
    }
    auto got = s->Messages(kUser, th.id).value;
    ASSERT_EQ(got.size(), msgs.size());
    // Compares the encoded JSON of each message with what was saved, whichever order the saving
    // and the packing came in.
    for (size_t i = 0; i < msgs.size(); ++i)
      EXPECT_EQ(base::Encode(ToJSON(got[i])), base::Encode(ToJSON(msgs[i]))) << i;
  }
}
