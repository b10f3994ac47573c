#include <gtest/gtest.h>

#include "engine/noise/noise_protocol.h"
#include "engine/noise/transport.h"
#include "fakes.h"

namespace vx::engine {
namespace {

using testing::FakeDevice;
using testing::FakePeer;
using namespace std::chrono_literals;

// Two devices that know each other: `a` initiates, `b` responds.
class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bOnA = a.addPeer(b);
    aOnB = b.addPeer(a);
  }

  // One full exchange started by `from`; returns false when any step refuses.
  static bool handshake(FakeDevice& from, const std::shared_ptr<FakePeer>& toPeer, FakeDevice& to,
                        const std::shared_ptr<FakePeer>& fromPeer) {
    auto init = createMessageInitiation(from, toPeer);
    if (!init.ok()) return false;
    if (consumeMessageInitiation(to, *init) != fromPeer) return false;
    auto resp = createMessageResponse(to, fromPeer);
    if (!resp.ok()) return false;
    if (consumeMessageResponse(from, *resp) != toPeer) return false;
    return !beginSymmetricSession(from, *toPeer) && !beginSymmetricSession(to, *fromPeer);
  }

  // Seals with `send`, opens with `receive`.
  static bool carries(const Keypair& send, const Keypair& receive) {
    Obfuscation obf;
    std::array<uint8_t, 64> buf{};
    const char payload[] = "hello";
    std::copy(payload, payload + 5, buf.begin() + 16);
    auto n = sealTransportDatagram(obf, buf, 0, 5, 0, send, 9, systemRandom());
    if (!n.ok()) return false;
    auto plain = openTransportMessage(receive, std::span<uint8_t>(buf.data(), *n));
    return plain && plain->size() == 5 && std::equal(plain->begin(), plain->end(), payload);
  }

  FakeDevice a, b;
  std::shared_ptr<FakePeer> bOnA, aOnB;
};

TEST_F(HandshakeTest, CompletesWithCrossingKeysAndResponderWaitsInNext) {
  ASSERT_TRUE(handshake(a, bOnA, b, aOnB));

  auto initiator = bOnA->kps.current;
  ASSERT_TRUE(initiator);
  EXPECT_TRUE(initiator->isInitiator);
  EXPECT_FALSE(aOnB->kps.current);  // the responder does not send with it yet
  auto responder = aOnB->kps.next;
  ASSERT_TRUE(responder);
  EXPECT_FALSE(responder->isInitiator);
  EXPECT_EQ(initiator->remoteIndex, responder->localIndex);
  EXPECT_EQ(responder->remoteIndex, initiator->localIndex);
  EXPECT_TRUE(carries(*initiator, *responder));
  EXPECT_TRUE(carries(*responder, *initiator));
  EXPECT_FALSE(carries(*initiator, *initiator));  // send and receive keys differ

  // The indices now name keypairs; the handshakes hold none.
  EXPECT_TRUE(a.table.hasKeypair(initiator->localIndex));
  EXPECT_TRUE(b.table.hasKeypair(responder->localIndex));
  EXPECT_EQ(bOnA->hs.localIndex, 0u);
  EXPECT_EQ(bOnA->hs.state, kHandshakeZeroed);

  // The first transport packet on `next` promotes it, once.
  EXPECT_FALSE(receivedWithKeypair(b.table, aOnB->kps, nullptr));
  EXPECT_TRUE(receivedWithKeypair(b.table, aOnB->kps, responder.get()));
  EXPECT_EQ(aOnB->kps.current, responder);
  EXPECT_FALSE(aOnB->kps.next);
  EXPECT_FALSE(receivedWithKeypair(b.table, aOnB->kps, responder.get()));
}

TEST_F(HandshakeTest, RotationKeepsAtMostThreeKeypairsInTheTable) {
  ASSERT_TRUE(handshake(a, bOnA, b, aOnB));
  auto first = aOnB->kps.next;
  ASSERT_TRUE(receivedWithKeypair(b.table, aOnB->kps, first.get()));

  // A second handshake, this time started by b: b's new keypair becomes current at once and
  // the old one previous; a's waits in next.
  a.manualClock.advance(1s), b.manualClock.advance(1s);
  ASSERT_TRUE(handshake(b, aOnB, a, bOnA));
  EXPECT_EQ(aOnB->kps.previous, first);
  EXPECT_TRUE(aOnB->kps.current->isInitiator);
  auto aOld = bOnA->kps.current;
  auto aNext = bOnA->kps.next;
  ASSERT_TRUE(aNext);
  EXPECT_FALSE(bOnA->kps.previous);

  ASSERT_TRUE(receivedWithKeypair(a.table, bOnA->kps, aNext.get()));
  EXPECT_EQ(bOnA->kps.previous, aOld);
  EXPECT_EQ(bOnA->kps.current, aNext);

  // A third exchange, from a again, with nothing in next: the oldest keypair leaves the table.
  a.manualClock.advance(1s), b.manualClock.advance(1s);
  ASSERT_TRUE(handshake(a, bOnA, b, aOnB));
  EXPECT_EQ(bOnA->kps.previous, aNext);
  EXPECT_FALSE(a.table.hasKeypair(aOld->localIndex));
  EXPECT_EQ(a.table.size(), 2u);
  // The responder drops its previous when a new keypair starts waiting in next.
  EXPECT_EQ(b.table.size(), 2u);
  EXPECT_FALSE(aOnB->kps.previous);
}

TEST_F(HandshakeTest, InitiatorWithPendingNextDropsItsOldCurrent) {
  ASSERT_TRUE(handshake(a, bOnA, b, aOnB));  // b: next = k1
  auto k1 = aOnB->kps.next;
  ASSERT_TRUE(receivedWithKeypair(b.table, aOnB->kps, k1.get()));
  a.manualClock.advance(1s), b.manualClock.advance(1s);
  ASSERT_TRUE(handshake(a, bOnA, b, aOnB));  // b: current = k1, next = k2
  auto k2 = aOnB->kps.next;
  a.manualClock.advance(1s), b.manualClock.advance(1s);
  ASSERT_TRUE(handshake(b, aOnB, a, bOnA));  // b initiates while k2 still waits
  EXPECT_EQ(aOnB->kps.previous, k2);
  EXPECT_FALSE(aOnB->kps.next);
  EXPECT_FALSE(b.table.hasKeypair(k1->localIndex));
  EXPECT_EQ(b.table.size(), 2u);
}

TEST_F(HandshakeTest, InitiationFloodAndReplayRefusals) {
  struct Case {
    const char* name;
    std::chrono::milliseconds initiatorStep;  // moves the timestamp
    std::chrono::milliseconds responderStep;  // moves the flood clock
    bool resendSame;
    const char* wantLog;  // null: accepted
  } cases[] = {
      {"fresh one second later", 1000ms, 1000ms, false, nullptr},
      {"second within 20 ms", 1000ms, 20ms, false, "handshake flood"},
      {"just past the flood window", 1000ms, 21ms, false, nullptr},
      {"same message again", 0ms, 1000ms, true, "handshake replay @"},
      {"timestamp in the same 2^24 ns slot", 10ms, 1000ms, false, "handshake replay @"},
      {"older timestamp", -1000ms, 1000ms, false, "handshake replay @"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice x, y;
    auto yOnX = x.addPeer(y);
    auto xOnY = y.addPeer(x);
    auto first = createMessageInitiation(x, yOnX).value();
    ASSERT_EQ(consumeMessageInitiation(y, first), xOnY);

    x.manualClock.advance(c.initiatorStep);
    y.manualClock.advance(c.responderStep);
    auto second = c.resendSame ? first : createMessageInitiation(x, yOnX).value();
    auto got = consumeMessageInitiation(y, second);
    if (!c.wantLog) {
      EXPECT_EQ(got, xOnY);
      EXPECT_TRUE(y.logs.empty());
    } else {
      EXPECT_EQ(got, nullptr);
      ASSERT_EQ(y.logs.size(), 1u);
      EXPECT_NE(y.logs[0].find(std::string("peer(test) - ConsumeMessageInitiation: ") + c.wantLog),
                std::string::npos)
          << y.logs[0];
    }
  }
}

TEST_F(HandshakeTest, RefusedMessages) {
  // Unknown or stopped peers, tampered fields and wrong kinds are refused without a trace.
  auto init = createMessageInitiation(a, bOnA).value();
  auto tampered = init;
  tampered.sealedStatic[0] ^= 1;
  EXPECT_EQ(consumeMessageInitiation(b, tampered), nullptr);
  tampered = init;
  tampered.timestamp[3] ^= 1;
  EXPECT_EQ(consumeMessageInitiation(b, tampered), nullptr);
  tampered = init;
  tampered.type = 5;
  EXPECT_EQ(consumeMessageInitiation(b, tampered), nullptr);

  aOnB->running = false;
  EXPECT_EQ(consumeMessageInitiation(b, init), nullptr);
  aOnB->running = true;
  FakeDevice stranger;
  stranger.addPeer(b);
  auto strangers = createMessageInitiation(stranger, stranger.peers.begin()->second).value();
  EXPECT_EQ(consumeMessageInitiation(b, strangers), nullptr);
  EXPECT_TRUE(b.logs.empty());

  auto early = createMessageResponse(b, aOnB);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().text(), "handshake initiation must be consumed first");

  ASSERT_EQ(consumeMessageInitiation(b, init), aOnB);
  auto resp = createMessageResponse(b, aOnB).value();
  auto bad = resp;
  bad.empty[0] ^= 1;
  EXPECT_EQ(consumeMessageResponse(a, bad), nullptr);
  bad = resp;
  bad.receiver ^= 1;
  EXPECT_EQ(consumeMessageResponse(a, bad), nullptr);
  bad = resp;
  bad.type = 1;
  EXPECT_EQ(consumeMessageResponse(a, bad), nullptr);
  EXPECT_EQ(consumeMessageResponse(a, resp), bOnA);
  // Consumed once; the handshake has moved on.
  EXPECT_EQ(consumeMessageResponse(a, resp), nullptr);
}

TEST_F(HandshakeTest, AResponseToASupersededInitiationIsRefused) {
  auto init = createMessageInitiation(a, bOnA).value();
  ASSERT_EQ(consumeMessageInitiation(b, init), aOnB);
  auto resp = createMessageResponse(b, aOnB).value();
  a.manualClock.advance(1s);
  ASSERT_TRUE(createMessageInitiation(a, bOnA).ok());  // retransmission replaces the handshake
  EXPECT_EQ(consumeMessageResponse(a, resp), nullptr);
  EXPECT_EQ(a.table.size(), 1u);  // only the new handshake's index
}

TEST_F(HandshakeTest, InvalidStaticKeysAndStates) {
  // A peer whose key is a low-order point has a zero precomputed secret.
  FakeDevice lonely;
  auto bad = std::make_shared<FakePeer>();
  auto r = createMessageInitiation(lonely, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid public key");

  Error err = beginSymmetricSession(a, *bOnA);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "invalid state for keypair derivation: handshakeZeroed");
  EXPECT_EQ(handshakeStateName(9), "Handshake(UNKNOWN:9)");
}

TEST_F(HandshakeTest, TypeFieldIsPickedFromTheConfiguredRange) {
  a.obf.headers.init.store(UintRange::fromUint32(100, 200));
  b.obf.headers.response.store(UintRange::fromUint32(7, 7));
  a.rnd.fast = {0xFFFFFFFF};  // the top of [100, 200]
  auto init = createMessageInitiation(a, bOnA).value();
  EXPECT_EQ(init.type, 200u);
  init.type = kKindInitiation;  // as the receive path sets it
  ASSERT_EQ(consumeMessageInitiation(b, init), aOnB);
  EXPECT_EQ(createMessageResponse(b, aOnB).value().type, 7u);
}

TEST_F(HandshakeTest, ClearFreesTheHandshakeIndex) {
  auto init = createMessageInitiation(a, bOnA).value();
  EXPECT_EQ(a.table.lookup(init.sender).handshake, &bOnA->hs);
  std::unique_lock lock(bOnA->hs.mutex);
  bOnA->hs.clearLocked(a.table);
  EXPECT_EQ(a.table.size(), 0u);
  EXPECT_EQ(bOnA->hs.state, kHandshakeZeroed);
  EXPECT_TRUE(bOnA->hs.localEphemeral.isZero());
}

}  // namespace
}  // namespace vx::engine
