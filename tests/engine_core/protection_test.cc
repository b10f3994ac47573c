/*
 * Exercises header protection on the wire path. HeaderCipher is a ChaCha20 keystream that masks
 * message headers. The builders seal a transport or handshake datagram and mask it, and
 * classifyDatagram turns an incoming datagram back into a kind and an unmasked message.
 * ProtectedPath gives sender, receiver and a keyless party the same 12-byte paddings, but only
 * sender and receiver hold the header key, so identical wire bytes classify differently. Sessions
 * answers the classifier's index queries from a set, and a transport is recognised here only after
 * its receiver index is inserted.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"
#include "engine/noise/cookie.h"
#include "engine/noise/transport.h"
#include "engine/wire/classify.h"
#include "engine/wire/datagram.h"
#include "engine/wire/header_protection.h"
#include "fakes.h"

namespace vx::engine {
namespace {

struct Sessions : SessionIndexLookup {
  // An index counts as live only once a test has inserted it.
  bool hasKeypair(uint32_t index) const override { return live.count(index) > 0; }
  std::set<uint32_t> live;
};

HeaderKey testKey() {
  HeaderKey k{};
  // The key bytes run 0x40, 0x41 and upward. The key is nonzero because a zero key leaves
  // protection off.
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}

TEST(HeaderCipher, Rfc8439KeystreamFromByteZero) {
  // RFC 8439 A.1, test vector #1: zero key, zero nonce, block counter 0.
  HeaderKey zero{};
  std::array<uint8_t, 12> nonce{};
  HeaderCipher c(zero, nonce);
  std::array<uint8_t, 64> ks{};
  // The pieces are 4, 37 and 23 bytes, 64 in all. The cipher must keep its keystream position
  // across calls for this to match the single-block vector.
  c.apply(std::span<uint8_t>(ks).first(4));  // drawn in uneven pieces
  c.apply(std::span<uint8_t>(ks).subspan(4, 37));
  c.apply(std::span<uint8_t>(ks).subspan(41));
  EXPECT_EQ(hexEncode(ks),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

TEST(HeaderCipher, PiecesMatchOneRunAcrossBlocks) {
  std::array<uint8_t, 12> nonce{1, 2, 3};
  std::array<uint8_t, 200> whole{}, pieces{};
  // 200 bytes spans four 64-byte blocks. The split 4 + 144 + 52 below crosses block boundaries
  // mid-block.
  HeaderCipher(testKey(), nonce).apply(whole);
  HeaderCipher c(testKey(), nonce);
  // take4 returns the next 4 keystream bytes and advances the position just as apply does.
  auto m = c.take4();
  std::copy(m.begin(), m.end(), pieces.begin());
  c.apply(std::span<uint8_t>(pieces).subspan(4, 144));
  c.apply(std::span<uint8_t>(pieces).subspan(148));
  EXPECT_EQ(whole, pieces);
}

TEST(HeaderProtection, OffWithZeroKeyAndNeedsANonce) {
  HeaderProtection hp;
  // One byte short of the 12-byte nonce that HeaderCipher takes.
  std::array<uint8_t, 11> shortOne{};
  EXPECT_FALSE(hp.enabled());
  // When protection is off, the call succeeds with an empty optional. Once a key is set, the same
  // short input is an error.
  EXPECT_FALSE(hp.cipher(shortOne).value().has_value());  // off: nothing to make
  hp.setKey(testKey());
  EXPECT_TRUE(hp.enabled());
  EXPECT_FALSE(hp.cipher(shortOne).ok());
}

// Sender and receiver share settings; a third party has no key.
class ProtectedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Obfuscation* o : {&sender, &receiver, &keyless}) {
      // The transport padding of 12 matches s4 below. The datagram leads with 12 bytes, and those
      // bytes become the header cipher's nonce.
      o->paddings.init = 12, o->paddings.response = 12;
      o->paddings.cookie = 12, o->paddings.transport = 12;
    }
    sender.headerProtection.setKey(testKey());
    receiver.headerProtection.setKey(testKey());
    std::array<uint8_t, 32> k{};
    // The same key on both directions lets this one keypair open what it seals.
    k[1] = 1;
    keypair.send.setKey(k);
    keypair.receive.setKey(k);
    // This index is what lands in the header's receiver field, and what Sessions must list for the
    // receiver to recognise the datagram.
    keypair.remoteIndex = 0x01020304;
  }
  Obfuscation sender, receiver, keyless;
  Keypair keypair;
  Sessions sessions;
};

TEST_F(ProtectedPath, TransportRoundTripAndDropWithoutKey) {
  std::array<uint8_t, kMessageBufferSize> buf{};
  const size_t s4 = 12, packet = 40, padding = 8;
  for (size_t i = 0; i < packet; i++) buf[s4 + 16 + i] = static_cast<uint8_t>(i + 1);
  size_t n = sealTransportDatagram(sender, buf, s4, packet, padding, keypair, 5).value();
  // 12 + 16 + 40 + 8 + 16 = 92: the leading bytes, the header, the packet, the zero padding and
  // the tag.
  ASSERT_EQ(n, s4 + 16 + packet + padding + 16);

  std::array<uint8_t, 16> plainHeader{};
  // The unmasked header for comparison: kind 4, the remote index and counter 5.
  writeTransportHeader(plainHeader, 4, keypair.remoteIndex, 5);
  // Bytes 12 through 27 on the wire differ from the plain header, so the header was masked.
  EXPECT_NE(Bytes(buf.begin() + 12, buf.begin() + 28), Bytes(plainHeader.begin(), plainHeader.end()));

  Bytes wire(buf.begin(), buf.begin() + n);
  // Classifying takes a mutable buffer, and the copy leaves wire untouched for the receiver's
  // pass.
  Bytes copy = wire;
  auto lost = classifyDatagram(keyless, copy, sessions).value();
  EXPECT_EQ(lost.kind, kKindUnknown);

  sessions.live.insert(keypair.remoteIndex);
  // The first 12 wire bytes serve as the nonce, and take4 gives the 4-byte mask that
  // isLiveTransport checks against.
  EXPECT_TRUE(isLiveTransport(receiver, wire, HeaderCipher(testKey(), std::span<const uint8_t, 12>(wire.data(), 12)).take4(), sessions));
  auto got = classifyDatagram(receiver, wire, sessions).value();
  ASSERT_EQ(got.kind, kKindTransport);
  EXPECT_EQ(Bytes(got.message.begin(), got.message.begin() + 16),
            Bytes(plainHeader.begin(), plainHeader.end()));
  auto plain = openTransportMessage(keypair, got.message);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), packet + padding);
  EXPECT_EQ((*plain)[0], 1);
  // The last packet byte is 40, because the bytes were filled as 1 through 40.
  EXPECT_EQ((*plain)[packet - 1], packet);
  EXPECT_EQ((*plain)[packet], 0);  // padding is zeros
}

TEST_F(ProtectedPath, HandshakeRoundTripMacsSeeTheSendersBytes) {
  NoisePublicKey deviceKey;
  deviceKey.bytes[3] = 3;
  CookieGenerator gen;
  gen.init(deviceKey);
  CookieChecker checker;
  checker.init(deviceKey);
  std::array<uint8_t, kInitiationSize> msg{};
  // The type field is 1, little-endian in the first four bytes. Bytes 4 through 115 hold their own
  // index.
  storeLe32(msg.data(), 1);
  for (size_t i = 4; i < 116; i++) msg[i] = static_cast<uint8_t>(i);
  auto d = buildHandshakeDatagram(sender, kKindInitiation, msg, 0,
                                  [&gen](std::span<uint8_t> m) { gen.addMacs(m); })
               .value();
  // The 12 bytes of padding are prepended to the initiation message.
  ASSERT_EQ(d.size(), 160u);
  EXPECT_NE(Bytes(d.begin() + 16, d.begin() + 116), Bytes(msg.begin() + 4, msg.begin() + 104));

  Bytes copy = d;
  EXPECT_EQ(classifyDatagram(keyless, copy, sessions).value().kind, kKindUnknown);
  auto got = classifyDatagram(receiver, d, sessions).value();
  ASSERT_EQ(got.kind, kKindInitiation);
  EXPECT_TRUE(std::equal(msg.begin(), msg.begin() + 116, got.message.begin()));
  // MAC1 verifies on the unmasked message, so the MACs were computed over the sender's bytes
  // before masking.
  EXPECT_TRUE(checker.checkMac1(got.message));
}

}  // namespace
}  // namespace vx::engine
