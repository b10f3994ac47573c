/*
 * Exercises the sync primitives and the fast random helpers. Channel is bounded, drops items on a
 * full trySend, and still drains queued items after close. Signal is one-shot, and Timer can be
 * re-armed and is cancelled by stop or by destruction.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/random.h"

using namespace std::chrono_literals;

namespace vx {
namespace {

TEST(Channel, BoundedAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));  // full: dropped
  ch.close();
  EXPECT_FALSE(ch.send(4));
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), std::nullopt);
}

TEST(Channel, BlockedSenderWakesOnReceive) {
  Channel<int> ch(1);
  ch.send(1);
  // With capacity 1 this second send blocks, and it can only finish after the main thread's first
  // recv frees the slot.
  std::thread t([&] { EXPECT_TRUE(ch.send(2)); });
  EXPECT_EQ(ch.recv(), 1);
  EXPECT_EQ(ch.recv(), 2);
  t.join();
  EXPECT_EQ(ch.recvFor(1ms), std::nullopt);
}

TEST(Signal, WaitersSeeTheClose) {
  Signal s;
  EXPECT_FALSE(s.waitFor(1ms));
  std::thread t([&] { s.close(); });
  s.wait();
  t.join();
  EXPECT_TRUE(s.closed());
}

TEST(Timer, RearmAndStop) {
  std::atomic<int> fired{0};
  {
    Timer timer([&] { ++fired; });
    timer.arm(1h);
    EXPECT_TRUE(timer.pending());
    EXPECT_TRUE(timer.stop());
    EXPECT_FALSE(timer.stop());
    timer.arm(1ms);
    // Polls for up to about two seconds instead of sleeping a fixed time, so a slow machine does
    // not fail the check.
    for (int i = 0; i < 2000 && fired == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer.pending());
    timer.arm(1h);
  }  // destroyed while pending: never fires
  EXPECT_EQ(fired, 1);
}

TEST(Random, RangesStayInside) {
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(fastRandomBelow(7), 7u);
    uint64_t v = fastRandomRange(10, 12);
    EXPECT_GE(v, 10u);
    EXPECT_LE(v, 12u);
  }
  EXPECT_EQ(fastRandomRange(5, 5), 5u);
  EXPECT_EQ(fastRandomBelow(0), 0u);
}

}  // namespace
}  // namespace vx
