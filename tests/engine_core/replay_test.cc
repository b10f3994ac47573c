/*
 * Checks the sliding-window replay filter for transport counters and the TAI64N timestamps that
 * order handshake initiations. In WindowEdges, each case's seen counters must all be accepted
 * before the one asked about is judged. The later tests show that a long run of counters each
 * passes exactly once and that reset starts over. They also show that a stamp keeps whole seconds
 * offset by 2^62 + 10 but drops the low 24 bits of the nanoseconds.
 */
#include <gtest/gtest.h>

#include "engine/replay/replay_filter.h"
#include "engine/tai64n/tai64n.h"

namespace vx::engine {
namespace {

TEST(ReplayFilter, WindowEdges) {
  // The largest distance behind the highest seen counter that is still accepted, as the two edge
  // cases below pin.
  constexpr uint64_t kWindow = 8128;
  struct Case {
    const char* name;
    std::vector<uint64_t> seen;
    uint64_t counter;
    bool want;
  } cases[] = {
      {"first counter 0", {}, 0, true},
      {"duplicate", {5}, 5, false},
      {"out of order inside the window", {10}, 3, true},
      {"exactly the window behind", {kWindow}, 0, true},
      {"one more than the window behind", {kWindow + 1}, 0, false},
      {"same ring slot and bit one ring later", {65}, 65 + 128 * 64, true},
      {"stale bits cleared by a jump past the ring", {1, 2, 3, 5000}, 5000 + 300 * 64, true},
      {"far behind after a jump", {0, 1 + 200 * 64}, 0, false},
      {"limit is exclusive", {}, kRejectAfterMessages, false},
      {"just below the limit", {}, kRejectAfterMessages - 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayFilter f;
    // Setup counters must all pass, otherwise the case aborts before its real check.
    for (uint64_t s : c.seen) ASSERT_TRUE(f.validateCounter(s, kRejectAfterMessages));
    EXPECT_EQ(f.validateCounter(c.counter, kRejectAfterMessages), c.want);
  }
}

TEST(ReplayFilter, EveryCounterOnceAcrossBlocks) {
  ReplayFilter f;
  for (uint64_t i = 0; i < 3 * 8192; i++) ASSERT_TRUE(f.validateCounter(i, kRejectAfterMessages));
  // The last 8000 of those counters lie inside the window, so repeating any of them is refused.
  for (uint64_t i = 3 * 8192 - 8000; i < 3 * 8192; i++) {
    ASSERT_FALSE(f.validateCounter(i, kRejectAfterMessages)) << i;
  }
  f.reset();
  // After reset, counter 0 is accepted again.
  EXPECT_TRUE(f.validateCounter(0, kRejectAfterMessages));
}

TEST(Tai64n, LayoutAndOrdering) {
  using namespace std::chrono;
  WallTime t = WallTime(seconds(1'700'000'000)) + nanoseconds(123'456'789);
  Timestamp ts = Timestamp::stamp(t);
  // 2^62 + 10 + seconds, big-endian.
  uint64_t secs = 0;
  for (int i = 0; i < 8; i++) secs = secs << 8 | ts.bytes[i];
  // The first 8 bytes form a big-endian seconds field offset by 2^62 + 10.
  EXPECT_EQ(secs, (uint64_t{1} << 62) + 10 + 1'700'000'000);
  uint32_t nanos = 0;
  for (int i = 8; i < 12; i++) nanos = nanos << 8 | ts.bytes[i];
  // The low 24 bits of nanoseconds are cleared: 123456789 becomes 7 × 2^24 = 117440512.
  EXPECT_EQ(nanos, 123'456'789u & ~0xFFFFFFu);

  // Within one 2^24 ns slot the stamps are equal; the next slot is after.
  WallTime slot = WallTime(seconds(1'700'000'000)) + nanoseconds(5 << 24);
  // 5 << 24 starts a slot, and adding 2^24 − 1 ns stays inside it, so both stamps are equal.
  EXPECT_EQ(Timestamp::stamp(slot), Timestamp::stamp(slot + nanoseconds((1 << 24) - 1)));
  EXPECT_TRUE(Timestamp::stamp(slot + nanoseconds(1 << 24)).after(Timestamp::stamp(slot)));
  EXPECT_FALSE(Timestamp::stamp(slot).after(Timestamp::stamp(slot)));
  EXPECT_TRUE(Timestamp::stamp(slot + seconds(1)).after(Timestamp::stamp(slot + milliseconds(999))));
  // A default-constructed Timestamp is not after any real stamp.
  EXPECT_FALSE(Timestamp().after(Timestamp::stamp(slot)));
}

}  // namespace
}  // namespace vx::engine
