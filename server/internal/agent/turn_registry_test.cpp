/*
 * Tests the turn registry: one turn per thread until End, nothing registered when creation fails,
 * cancelling by turn or thread id, and Release dropping a thread's signal only while it still
 * matches.
 */
#include "agent/turn_registry.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace pelmora::agent {
namespace {

// A registry and the count of cancellations; a cancel function looks into
// the registry again, which only works when it runs outside the lock.
struct Registered {
  TurnRegistry reg;
  int cancels = 0;
  SignalPtr done = base::NewSignal();

  // The create lambda captures turn by reference, which holds because Add calls it before
  // returning.
  Error add(const std::string& thread, const std::string& turn) {
    return reg.Add(
        thread, [this, thread] { cancels += reg.Done(thread) ? 1 : 0; }, done,
        [&]() -> Result<std::string> { return turn; });
  }
};

TEST(TurnRegistryTest, OneTurnPerThreadUntilItEnds) {
  Registered r;
  // An empty Error converts to false, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(r.add("th", "t1"));
  bool created = false;
  Error busy = r.reg.Add(
      "th", [] {}, base::NewSignal(),
      [&]() -> Result<std::string> {
        created = true;
        return std::string("t2");
      });
  EXPECT_TRUE(base::Is(busy, ErrThreadBusy));
  EXPECT_FALSE(created) << "a busy thread must not create a second turn";
  EXPECT_TRUE(r.reg.AnyRunning({"other", "th"}));
  EXPECT_FALSE(r.reg.AnyRunning({"other"}));

  r.reg.End("t1", "th");
  EXPECT_FALSE(r.reg.AnyRunning({"th"}));
  EXPECT_FALSE(r.reg.CancelTurn("t1"));
  EXPECT_FALSE(r.reg.CancelThread("th"));
  EXPECT_EQ(r.cancels, 0);
  EXPECT_EQ(r.reg.Done("th"), r.done) << "the signal stays until the turn releases it";
  EXPECT_FALSE(r.add("th", "t3"));
}

TEST(TurnRegistryTest, FailedCreateRegistersNothing) {
  TurnRegistry reg;
  Error failed = reg.Add(
      "th", [] {}, base::NewSignal(), []() -> Result<std::string> { return base::NewError("store down"); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(base::Text(failed), "store down");
  EXPECT_FALSE(reg.AnyRunning({"th"}));
  EXPECT_EQ(reg.Done("th"), nullptr);
}

TEST(TurnRegistryTest, CancelByTurnOrThread) {
  Registered r;
  ASSERT_FALSE(r.add("th", "t1"));
  // Cancelling does not end the turn, so the thread still maps to t1 and CancelThread finds it
  // too. Each call counts because Done still returns the signal inside the cancel function.
  EXPECT_TRUE(r.reg.CancelTurn("t1"));
  EXPECT_TRUE(r.reg.CancelThread("th"));
  EXPECT_FALSE(r.reg.CancelTurn("nope"));
  EXPECT_FALSE(r.reg.CancelThread("nope"));
  EXPECT_EQ(r.cancels, 2);
}

TEST(TurnRegistryTest, ReleaseDropsOnlyItsOwnSignal) {
  Registered r;
  SignalPtr first = r.done;
  ASSERT_FALSE(r.add("th", "t1"));
  r.reg.End("t1", "th");
  // Replacing r.done makes the next add register a fresh signal, while first still holds the
  // earlier one.
  r.done = base::NewSignal();  // a later turn on the same thread
  ASSERT_FALSE(r.add("th", "t2"));
  // first no longer matches the stored signal, so this Release leaves the stored one in place.
  r.reg.Release("th", first);
  EXPECT_EQ(r.reg.Done("th"), r.done) << "the finished turn must not drop its successor's signal";
  r.reg.Release("th", r.done);
  EXPECT_EQ(r.reg.Done("th"), nullptr);
}

}  // namespace
}  // namespace pelmora::agent
