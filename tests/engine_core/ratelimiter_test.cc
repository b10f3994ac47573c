#include <gtest/gtest.h>

#include "engine/ratelimiter/ratelimiter.h"

namespace vx::engine {
namespace {

using namespace std::chrono_literals;

TEST(Ratelimiter, TokenArithmeticAtOneClockReading) {
  struct Step {
    std::chrono::milliseconds advance;  // before this packet
    bool want;
  };
  struct Case {
    const char* name;
    bool drained;  // the source was seen and refused once at the starting reading
    std::vector<Step> steps;
  } cases[] = {
      {"new source: first and three more, fifth refused", false,
       {{0ms, true}, {0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}}},
      // A drained bucket still holds exactly one cost, so the next moment passes and empties it.
      {"drained bucket passes one more a moment later", true, {{1ms, true}, {0ms, false}}},
      {"known source idle 250 ms refills the burst", true,
       {{250ms, true}, {0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}}},
      {"idle longer than 250 ms is capped", true,
       {{10s, true}, {0ms, true}, {0ms, true}, {0ms, true}, {0ms, false}}},
      {"exactly one packet cost is not enough", true, {{1ms, true}, {49ms, false}}},
      {"more than one packet cost is", true, {{1ms, true}, {50ms, true}, {0ms, false}}},
      {"refusals do not spend tokens", true, {{1ms, true}, {30ms, false}, {20ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Ratelimiter rl(clock);
    std::array<uint8_t, 4> ip{198, 51, 100, 7};
    if (c.drained) {
      while (rl.allow(ip)) {
      }
    }
    for (const auto& s : c.steps) {
      clock.advance(s.advance);
      EXPECT_EQ(rl.allow(ip), s.want);
    }
  }
}

TEST(Ratelimiter, SourcesAreTheWholeAddress) {
  ManualClock clock;
  Ratelimiter rl(clock);
  std::array<uint8_t, 4> a{10, 0, 0, 1}, b{10, 0, 0, 2};
  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  while (rl.allow(a)) {
  }
  EXPECT_TRUE(rl.allow(b));
  EXPECT_TRUE(rl.allow(mapped));  // another family, another entry
  EXPECT_EQ(rl.size(), 3u);
}

TEST(Ratelimiter, CleanerDropsEntriesIdleOverASecond) {
  ManualClock clock;
  Ratelimiter rl(clock);
  rl.init();
  std::array<uint8_t, 4> a{10, 0, 0, 1}, b{10, 0, 0, 2};
  EXPECT_TRUE(rl.allow(a));
  clock.advance(600ms);
  EXPECT_TRUE(rl.allow(b));
  clock.advance(401ms);
  rl.cleanOnce();
  EXPECT_EQ(rl.size(), 1u);  // a idle 1001 ms, b 401 ms
  clock.advance(600ms);
  rl.cleanOnce();
  EXPECT_EQ(rl.size(), 0u);
  // A cleaned source starts afresh with a full burst.
  EXPECT_TRUE(rl.allow(a));
  rl.init();  // restart empties the table
  EXPECT_EQ(rl.size(), 0u);
  rl.close();
}

}  // namespace
}  // namespace vx::engine
