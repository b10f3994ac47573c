#include <gtest/gtest.h>

#include "engine/noise/cookie.h"
#include "engine/noise/keys.h"
#include "engine/noise/load.h"

namespace vx::engine {
namespace {

using namespace std::chrono_literals;

// A device (checker) and a peer's generator that points at it.
class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sk = newPrivateKey().value();
    devicePublic = publicKeyOf(sk);
    checker.init(devicePublic);
    generator.init(devicePublic);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i);
  }

  // The generator sends a message; the checker answers with a cookie; the generator takes it.
  bool fetchCookie() {
    generator.addMacs(msg);
    auto reply = checker.createReply(msg, 77, source, 3);
    return reply.ok() && generator.consumeReply(*reply);
  }

  ManualClock clock;
  CookieChecker checker{clock};
  CookieGenerator generator{clock};
  NoisePublicKey devicePublic;
  std::array<uint8_t, 148> msg{};
  std::array<uint8_t, 6> source{192, 0, 2, 1, 0x1f, 0x90};  // address and port
};

TEST_F(CookieTest, Mac1CoversEverythingBeforeIt) {
  generator.addMacs(msg);
  EXPECT_TRUE(checker.checkMac1(msg));
  EXPECT_TRUE(std::all_of(msg.end() - 16, msg.end(), [](uint8_t b) { return b == 0; }));

  auto flipped = msg;
  flipped[0] ^= 1;  // the picked header value is covered too
  EXPECT_FALSE(checker.checkMac1(flipped));
  flipped = msg;
  flipped[140] ^= 1;  // MAC2 is not
  EXPECT_TRUE(checker.checkMac1(flipped));

  CookieChecker other(clock);
  other.init(publicKeyOf(newPrivateKey().value()));
  EXPECT_FALSE(other.checkMac1(msg));
}

TEST_F(CookieTest, Mac2RoundTripAndExpiry) {
  ASSERT_TRUE(fetchCookie());
  generator.addMacs(msg);
  EXPECT_TRUE(checker.checkMac2(msg, source));
  std::array<uint8_t, 6> otherSource = source;
  otherSource[5] ^= 1;  // the cookie is bound to the source
  EXPECT_FALSE(checker.checkMac2(msg, otherSource));

  // After 120 s the generator stops using its cookie: MAC2 is zero again.
  clock.advance(120s);
  generator.addMacs(msg);
  EXPECT_TRUE(checker.checkMac2(msg, source));  // exactly 120 s still counts
  clock.advance(1ms);
  generator.addMacs(msg);
  EXPECT_TRUE(std::all_of(msg.end() - 16, msg.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(checker.checkMac2(msg, source));
}

TEST_F(CookieTest, CheckerSecretExpiresAndRotatesLazily) {
  ASSERT_TRUE(fetchCookie());  // secret drawn at t0
  clock.advance(100s);
  ASSERT_TRUE(fetchCookie());  // same secret, fresh cookie
  clock.advance(21s);
  generator.addMacs(msg);  // the cookie is 21 s old and still used
  EXPECT_FALSE(std::all_of(msg.end() - 16, msg.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(checker.checkMac2(msg, source));  // but the secret is 121 s old
  // The next reply draws a new secret; the old cookie no longer verifies against it.
  ASSERT_TRUE(fetchCookie());
  generator.addMacs(msg);
  EXPECT_TRUE(checker.checkMac2(msg, source));
}

TEST_F(CookieTest, RepliesAreBoundToTheLastMac1) {
  MessageCookieReply reply;
  EXPECT_FALSE(generator.consumeReply(reply));  // nothing sent yet

  generator.addMacs(msg);
  auto r = checker.createReply(msg, 77, source, 3).value();
  EXPECT_EQ(r.type, 3u);
  EXPECT_EQ(r.receiver, 77u);
  msg[0] ^= 1;
  generator.addMacs(msg);  // a newer message: its MAC1 differs
  EXPECT_FALSE(generator.consumeReply(r));

  auto tampered = checker.createReply(msg, 77, source, 3).value();
  tampered.cookie[0] ^= 1;
  EXPECT_FALSE(generator.consumeReply(tampered));
}

TEST(LoadDetector, EighthOfTheQueueAndOneSecondAfter) {
  LoadDetector load;
  WallTime t0 = WallTime(std::chrono::seconds(1000));
  EXPECT_FALSE(load.isUnderLoad(127, t0));
  EXPECT_TRUE(load.isUnderLoad(128, t0));
  EXPECT_TRUE(load.isUnderLoad(0, t0 + 999ms));
  EXPECT_FALSE(load.isUnderLoad(0, t0 + 1s));
}

TEST_F(CookieTest, AdmissionOrder) {
  Ratelimiter limiter(clock);
  std::array<uint8_t, 4> ip{192, 0, 2, 1};
  std::array<uint8_t, 148> noMac1 = msg;
  generator.addMacs(msg);  // MAC1 only
  std::array<uint8_t, 148> withCookie = msg;
  {
    CookieGenerator g(clock);
    g.init(devicePublic);
    g.addMacs(withCookie);
    auto reply = checker.createReply(withCookie, 1, source, 3).value();
    ASSERT_TRUE(g.consumeReply(reply));
    g.addMacs(withCookie);
  }
  struct Case {
    const char* name;
    std::span<const uint8_t> message;
    bool underLoad, disableCookies;
    Admission want;
  } cases[] = {
      {"bad mac1 is dropped first", noMac1, true, false, Admission::kBadMac1},
      {"bad mac1 even with cookies disabled", noMac1, false, true, Admission::kBadMac1},
      {"not under load", msg, false, false, Admission::kAccept},
      {"under load without mac2", msg, true, false, Admission::kSendCookie},
      {"under load, cookies disabled", msg, true, true, Admission::kAccept},
      {"under load with mac2", withCookie, true, false, Admission::kAccept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admitHandshakeMessage(checker, limiter, c.message, source, ip, c.underLoad,
                                    c.disableCookies),
              c.want);
  }
  // Under load with a valid cookie the per-source limit still applies: four more, then refused.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(admitHandshakeMessage(checker, limiter, withCookie, source, ip, true, false),
              Admission::kAccept);
  }
  EXPECT_EQ(admitHandshakeMessage(checker, limiter, withCookie, source, ip, true, false),
            Admission::kRateLimited);
  limiter.close();
}

}  // namespace
}  // namespace vx::engine
