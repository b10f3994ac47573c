// Two in-memory devices exchange whole datagrams: handshake, cookie reply and transport, through
// the same classification the receive path runs, with default and with full obfuscation.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "engine/noise/handshake_datagrams.h"
#include "engine/noise/noise_protocol.h"
#include "engine/noise/transport.h"
#include "engine/wire/classify.h"
#include "engine/wire/junk.h"
#include "engine/wire/padding.h"
#include "fakes.h"

namespace vx::engine {
namespace {

using testing::FakeDevice;
using testing::FakePeer;

// s holds the prefix lengths for initiation, response, cookie reply and transport. h holds the
// header value range for each of them. protect turns on header protection, and trailers allows
// random trailing bytes.
struct Profile {
  const char* name;
  uint32_t s[4];
  UintRange h[4];
  bool protect, trailers;
};

// Both devices get the same profile because each one classifies with its own settings. The
// protection key is a fixed fill, so both ends share it.
void apply(const Profile& p, Obfuscation& o) {
  o.paddings.init = p.s[0], o.paddings.response = p.s[1];
  o.paddings.cookie = p.s[2], o.paddings.transport = p.s[3];
  o.headers.init.store(p.h[0]), o.headers.response.store(p.h[1]);
  o.headers.cookie.store(p.h[2]), o.headers.transport.store(p.h[3]);
  o.randomTrailers = p.trailers;
  if (p.protect) {
    HeaderKey k{};
    k.fill(0x5A);
    o.headerProtection.setKey(k);
  }
}

// Peers are added both ways. Each generator points at the other device's public key, and each
// checker at its own key, as in a real exchange.
class Exchange : public ::testing::TestWithParam<Profile> {
 protected:
  void SetUp() override {
    apply(GetParam(), a.obf);
    apply(GetParam(), b.obf);
    bOnA = a.addPeer(b);
    aOnB = b.addPeer(a);
    genOnA.init(b.identity.publicKey);
    genOnB.init(a.identity.publicKey);
    checkerA.init(a.identity.publicKey);
    checkerB.init(b.identity.publicKey);
  }

  // Classifies against the device's own table, so live session indices there change the result.
  ClassifiedDatagram receive(FakeDevice& at, Bytes& d) {
    return classifyDatagram(at.obf, d, at.table).value();
  }

  // Only the defaults profile has s1 = 0 and no protection. Exact sizes and header values are
  // checked only for it.
  bool isDefault() const { return GetParam().s[0] == 0 && !GetParam().protect; }

  FakeDevice a, b;
  std::shared_ptr<FakePeer> bOnA, aOnB;
  CookieGenerator genOnA, genOnB;
  CookieChecker checkerA, checkerB;
  UdpWindow windowA, windowB;
};

TEST_P(Exchange, HandshakeCookieAndTransport) {
  // Initiation a -> b.
  auto init = createMessageInitiation(a, bOnA).value();
  Bytes d1 = initiationDatagram(a.obf, init, genOnA, windowA).value();
  if (isDefault()) {
    EXPECT_EQ(d1.size(), 148u);
    EXPECT_EQ(loadLe32(d1.data()), 1u);
  }
  auto c1 = receive(b, d1);
  ASSERT_EQ(c1.kind, kKindInitiation);
  ASSERT_TRUE(checkerB.checkMac1(c1.message));
  EXPECT_FALSE(checkerB.checkMac2(c1.message, asBytes("src")));
  Bytes refused(c1.message.begin(), c1.message.end());  // kept for the cookie reply below
  auto m1 = MessageInitiation::parse(c1.message).value();
  // The type field holds a value drawn from the configured initiation range, so it is reset to the
  // plain kind before the message is consumed.
  EXPECT_TRUE(GetParam().h[0].contains(m1.type));
  m1.type = kKindInitiation;
  ASSERT_EQ(consumeMessageInitiation(b, m1), aOnB);

  // Response b -> a.
  auto resp = createMessageResponse(b, aOnB).value();
  Bytes d2 = responseDatagram(b.obf, resp, genOnB, windowB).value();
  if (isDefault()) {
    EXPECT_EQ(d2.size(), 92u);
    EXPECT_EQ(loadLe32(d2.data()), 2u);
  }
  // b's session begins after it sends the response, so its keypair waits in next until a transport
  // message arrives.
  ASSERT_FALSE(beginSymmetricSession(b, *aOnB));
  auto c2 = receive(a, d2);
  ASSERT_EQ(c2.kind, kKindResponse);
  ASSERT_TRUE(checkerA.checkMac1(c2.message));
  auto m2 = MessageResponse::parse(c2.message).value();
  m2.type = kKindResponse;
  ASSERT_EQ(consumeMessageResponse(a, m2), bOnA);
  ASSERT_FALSE(beginSymmetricSession(a, *bOnA));

  // A cookie reply b -> a for the refused-under-load case; a then adds MAC2.
  auto reply = checkerB.createReply(refused, m1.sender, asBytes("src"),
                                    b.obf.headers.cookie.load().pickOne()).value();
  // The reply header is drawn from b's own cookie range, so a recognises it as a cookie reply
  // under every profile.
  Bytes d3 = cookieReplyDatagram(b.obf, reply).value();
  if (isDefault()) {
    EXPECT_EQ(d3.size(), 64u);
    EXPECT_EQ(loadLe32(d3.data()), 3u);
  }
  auto c3 = receive(a, d3);
  ASSERT_EQ(c3.kind, kKindCookieReply);
  auto m3 = MessageCookieReply::parse(c3.message).value();
  EXPECT_EQ(a.table.lookup(m3.receiver).peer, bOnA);  // its index now names the keypair
  ASSERT_TRUE(genOnA.consumeReply(m3));
  a.manualClock.advance(std::chrono::seconds(1));
  auto again = createMessageInitiation(a, bOnA).value();
  Bytes d4 = initiationDatagram(a.obf, again, genOnA, windowA).value();
  auto c4 = receive(b, d4);
  ASSERT_EQ(c4.kind, kKindInitiation);
  // This initiation carries MAC2 made with the received cookie, so it verifies for the same
  // source.
  EXPECT_TRUE(checkerB.checkMac2(c4.message, asBytes("src")));

  // Transport a -> b on the fresh keypair; it promotes b's next.
  auto kp = bOnA->kps.currentKeypair();
  std::array<uint8_t, kMessageBufferSize> buf{};
  // The plaintext is written after the s4-byte prefix and the 16-byte transport header, where
  // sealTransportDatagram reads it.
  const uint32_t s4 = a.obf.paddings.transport;
  const size_t packet = 20;
  for (size_t i = 0; i < packet; i++) buf[s4 + 16 + i] = static_cast<uint8_t>(0x45 + i);
  size_t pad = transportPadding(a.obf, windowA, packet, s4, 1420, a.rnd);
  // The post-increment gives this datagram the next counter, and the receiver then validates that
  // counter in its replay filter.
  size_t n = sealTransportDatagram(a.obf, buf, s4, packet, pad, *kp, kp->sendNonce++).value();
  if (isDefault()) {
    EXPECT_EQ(n, 64u);  // 16 header + 32 padded + 16 tag
    EXPECT_EQ(loadLe32(buf.data()), 4u);
  }
  Bytes d5(buf.begin(), buf.begin() + n);
  auto c5 = receive(b, d5);
  ASSERT_EQ(c5.kind, kKindTransport);
  auto header = readTransportHeader(c5.message);
  // The receiver index in the header already leads to b's keypair in next, before that keypair is
  // promoted.
  auto entry = b.table.lookup(header.receiver);
  ASSERT_TRUE(entry.keypair);
  auto plain = openTransportMessage(*entry.keypair, c5.message);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[0], 0x45);
  EXPECT_TRUE(entry.keypair->replayFilter.validateCounter(header.counter, kRejectAfterMessages));
  // The first packet received on next promotes it, so b's current keypair becomes the one that
  // opened this datagram.
  EXPECT_TRUE(receivedWithKeypair(b.table, aOnB->kps, entry.keypair.get()));
  EXPECT_EQ(aOnB->kps.currentKeypair(), entry.keypair);
}

TEST_P(Exchange, JunkAndSignaturesAreDroppedByTheReceiver) {
  // Asks for four junk packets of 32 to 200 bytes, built from a's settings and fed to b's
  // classifier.
  a.obf.junk.count = 4, a.obf.junk.min = 32, a.obf.junk.max = 200;
  auto junk = junkPackets(a.obf).value();
  ASSERT_EQ(junk.size(), 4u);
  for (auto& j : junk) {
    auto c = receive(b, j);
    // Junk may read as transport when the transport range is wide; it then names no session
    // and is dropped as orphaned. It never reads as a handshake but by a tiny-range accident.
    if (c.kind == kKindTransport) {
      EXPECT_FALSE(b.table.hasKeypair(readTransportHeader(c.message).receiver));
    } else {
      EXPECT_EQ(c.kind, kKindUnknown);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, Exchange,
    ::testing::Values(
        Profile{"defaults", {0, 0, 0, 0},
                {UintRange::fromUint32(1, 1), UintRange::fromUint32(2, 2),
                 UintRange::fromUint32(3, 3), UintRange::fromUint32(4, 4)},
                false, false},
        Profile{"obfuscated", {24, 13, 12, 16},
                {UintRange::fromUint32(100, 200), UintRange::fromUint32(300, 400),
                 UintRange::fromUint32(500, 600), UintRange::fromUint32(0x10000000, 0x1FFFFFFF)},
                true, true},
        Profile{"prefixes without protection", {5, 0, 7, 3},
                {UintRange::fromUint32(10, 10), UintRange::fromUint32(20, 29),
                 UintRange::fromUint32(30, 30), UintRange::fromUint32(5, 5)},
                false, true}),
    [](const auto& info) {
      // Profile names become test names, which may hold only letters, digits and underscores, so
      // every other character is replaced.
      std::string n = info.param.name;
      for (auto& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace vx::engine
