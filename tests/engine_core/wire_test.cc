/*
 * Checks the wire helpers one at a time: range text and random picks, message byte layouts, junk
 * packet sizes, trailer and padding sizes bounded by a UDP window, and handshake datagrams built
 * with a prefix, MACs and a trailer. Random values come from PinnedRandom, whose fast list hands
 * out 32-bit draws in order, so each expected size is plain arithmetic on those draws. The
 * expected numbers fit a scaling of (draw × count) >> 32. Under it, draw 0 gives the low end and
 * 0xFFFFFFFF gives one below count.
 */
#include <gtest/gtest.h>

#include "engine/noise/cookie.h"
#include "engine/wire/datagram.h"
#include "engine/wire/junk.h"
#include "engine/wire/messages.h"
#include "engine/wire/padding.h"
#include "engine/wire/uint_range.h"
#include "fakes.h"

namespace vx::engine {
namespace {

using testing::PinnedRandom;

// Each case gives the text and either the bounds it should parse to or the exact error text. For
// "-5" the error names an empty string, the empty piece in front of the dash, not a negative
// number.
TEST(UintRange, TextForms) {
  struct Case {
    const char* text;
    uint32_t lo, hi;
    // Null means the text must parse; otherwise this is the whole error text expected.
    const char* err;  // null: parses
  } cases[] = {
      {"5", 5, 5, nullptr},
      {"100-200", 100, 200, nullptr},
      {"0-4294967295", 0, 4294967295u, nullptr},
      {"7-7", 7, 7, nullptr},
      {"1-2-3", 0, 0, "wrong format"},
      {"9-3", 0, 0, "wrong range specified"},
      {"x", 0, 0, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"4294967296", 0, 0, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"-5", 0, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"", 0, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = UintRange::fromString(c.text);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->lo(), c.lo);
    EXPECT_EQ(r->hi(), c.hi);
    // Printing gives back the input, except that a range with equal ends collapses to one number.
    EXPECT_EQ(r->toString(), c.text == std::string("7-7") ? "7" : c.text);
  }
}

TEST(UintRange, WordLayoutPickAndOverlap) {
  auto r = UintRange::fromUint32(3, 9);
  // The packed word keeps hi in the upper 32 bits and lo in the lower 32, here 9 and 3.
  EXPECT_EQ(r.word(), (uint64_t{9} << 32) | 3);
  EXPECT_TRUE(UintRange().isZero());
  // Both ends are inclusive.
  EXPECT_TRUE(r.contains(3) && r.contains(9) && !r.contains(2) && !r.contains(10));

  PinnedRandom rnd;
  // Each pickOne uses one draw. With lo 3 and a count of 7, draw 0 gives 3, and 0xFFFFFFFF gives 3
  // + ((0xFFFFFFFF × 7) >> 32) = 3 + 6 = 9.
  rnd.fast = {0, 0xFFFFFFFF, 0x80000000};
  EXPECT_EQ(r.pickOne(rnd), 3u);
  EXPECT_EQ(r.pickOne(rnd), 9u);
  EXPECT_EQ(r.pickOne(rnd), 6u);  // (2^31 * 7) >> 32 = 3
  rnd.fast = {0xFFFFFFFF};
  EXPECT_EQ(UintRange::fromUint32(0, 0xFFFFFFFF).pickOne(rnd), 0u);  // the count wraps to 0

  // Ranges overlap when they share even one value; 3-9 and 10-20 only touch.
  EXPECT_TRUE(r.overlap(UintRange::fromUint32(9, 20)));
  EXPECT_FALSE(r.overlap(UintRange::fromUint32(10, 20)));
  EXPECT_TRUE(UintRange::fromUint32(5, 5).overlap(UintRange::fromUint32(5, 5)));

  AtomicUintRange a;
  EXPECT_TRUE(a.load().isZero());
  // swap stores the new range and returns the previous one, which starts as zero.
  EXPECT_TRUE(a.swap(r).isZero());
  EXPECT_EQ(a.load(), r);
}

// Each field is written little-endian at a fixed offset. The type is at 0, sender at 4, ephemeral
// from 8 and sealedStatic from 40, and mac2 ends at byte 147 of the 148-byte initiation.
TEST(Messages, LittleEndianLayout) {
  MessageInitiation init;
  init.type = 0x04030201;
  init.sender = 0xA0B0C0D0;
  init.ephemeral[0] = 0xEE;
  init.sealedStatic[47] = 0x55;
  init.mac2[15] = 0x77;
  std::array<uint8_t, kInitiationSize> buf{};
  init.serialize(buf);
  // The type 0x04030201 lands as 01 02 03 04, so byte 0 is 1 and byte 3 is 4.
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
  EXPECT_EQ(buf[4], 0xD0);
  EXPECT_EQ(buf[8], 0xEE);
  EXPECT_EQ(buf[40 + 47], 0x55);
  EXPECT_EQ(buf[147], 0x77);
  auto back = MessageInitiation::parse(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sender, init.sender);
  EXPECT_EQ(back->mac2, init.mac2);
  // parse refuses a buffer one byte short of the initiation size.
  EXPECT_FALSE(MessageInitiation::parse(std::span<const uint8_t>(buf.data(), 147)));

  MessageResponse resp;
  resp.receiver = 0x11223344;
  resp.empty[0] = 0x99;
  std::array<uint8_t, kResponseSize> rb{};
  resp.serialize(rb);
  // In the response the receiver sits at offset 8, low byte first, and empty starts at 44.
  EXPECT_EQ(rb[8], 0x44);
  EXPECT_EQ(rb[44], 0x99);
  EXPECT_EQ(MessageResponse::parse(rb)->receiver, resp.receiver);

  MessageCookieReply cookie;
  cookie.nonce[23] = 1;
  cookie.cookie[0] = 2;
  std::array<uint8_t, kCookieReplySize> cb{};
  cookie.serialize(cb);
  // nonce[23] lands at 31, so the 24-byte nonce spans 8 to 31 and the cookie begins at 32.
  EXPECT_EQ(cb[31], 1);
  EXPECT_EQ(cb[32], 2);

  std::array<uint8_t, 16> th{};
  // Byte 4 gets 4, the low byte of 0x01020304, and byte 8 gets 0x88, the low byte of the 64-bit
  // counter.
  writeTransportHeader(th, 4, 0x01020304, 0x1122334455667788);
  EXPECT_EQ(th[4], 4);
  EXPECT_EQ(th[8], 0x88);
  auto h = readTransportHeader(th);
  EXPECT_EQ(h.counter, 0x1122334455667788u);
}

// Each junk packet takes one draw and is sized min + ((draw × (max − min)) >> 32), so max itself
// is never reached. For example, 10-20 with draw 0xFFFFFFFF gives 10 + 9 = 19. A count of 0 gives
// no packets.
TEST(Junk, Sizes) {
  struct Case {
    const char* name;
    uint32_t count, min, max;
    std::vector<uint32_t> draws;
    std::vector<size_t> want;
  } cases[] = {
      {"none", 0, 40, 60, {}, {}},
      {"fixed size", 3, 40, 40, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {40, 40, 40}},
      {"max is exclusive", 2, 40, 41, {0, 0xFFFFFFFF}, {40, 40}},
      {"spread", 2, 10, 20, {0, 0xFFFFFFFF}, {10, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Obfuscation obf;
    obf.junk.count = c.count, obf.junk.min = c.min, obf.junk.max = c.max;
    PinnedRandom rnd;
    rnd.fast.assign(c.draws.begin(), c.draws.end());
    auto junk = junkPackets(obf, rnd).value();
    std::vector<size_t> sizes;
    for (auto& j : junk) sizes.push_back(j.size());
    EXPECT_EQ(sizes, c.want);
  }
}

// With randomTrailers off and no content padding range, all three helpers return -1.
TEST(Padding, TrailerAndPaddingBoundsByWindow) {
  Obfuscation obf;
  UdpWindow window;
  PinnedRandom rnd;
  EXPECT_EQ(peerRandomTrailer(obf, window, 148, rnd), -1);
  EXPECT_EQ(deviceRandomTrailer(obf, 64, rnd), -1);
  EXPECT_EQ(randomPaddingAddition(obf, window, 100, rnd), -1);

  // A trailer scales its draw over window − size, and the window starts at 500. For size 148, draw
  // 0xFFFFFFFF gives (0xFFFFFFFF × 352) >> 32 = 351, one below the room. A size at or above the
  // window leaves 0.
  obf.randomTrailers = true;
  struct Case {
    const char* name;
    uint64_t size;
    uint32_t draw;
    int64_t wantPeer, wantDevice;
  } cases[] = {
      {"smallest draw", 148, 0, 0, 0},
      {"largest draw stays below the window", 148, 0xFFFFFFFF, 351, 351},
      {"size equal to the window", 500, 0xFFFFFFFF, 0, 0},
      {"size above the window", 600, 0xFFFFFFFF, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two draws: the first for the peer trailer, the second for the device trailer.
    rnd.fast = {c.draw, c.draw};
    EXPECT_EQ(peerRandomTrailer(obf, window, c.size, rnd), c.wantPeer);
    EXPECT_EQ(deviceRandomTrailer(obf, c.size, rnd), c.wantDevice);
  }

  // The window grows, is reset, and bounds the peer's trailers but not the device's.
  window.raise(1400);
  // raise only grows the window, so 900 after 1400 leaves 1400.
  window.raise(900);
  EXPECT_EQ(window.load(), 1400u);
  rnd.fast = {0xFFFFFFFF, 0xFFFFFFFF};
  // The room is now 1400 − 148 = 1252, so the largest draw gives 1251. The device trailer still
  // gives 351, the same as under the initial window.
  EXPECT_EQ(peerRandomTrailer(obf, window, 148, rnd), 1251);
  EXPECT_EQ(deviceRandomTrailer(obf, 148, rnd), 351);
  // reset goes back to kInitialUdpWindow, the 500 used above.
  window.reset();
  EXPECT_EQ(window.load(), kInitialUdpWindow);

  obf.contentPaddingAddition.store(UintRange::fromUint32(10, 20));
  rnd.fast = {0xFFFFFFFF};
  // Range 10-20 holds 11 values, so 10 + ((0xFFFFFFFF × 11) >> 32) = 20.
  EXPECT_EQ(randomPaddingAddition(obf, window, 100, rnd), 20);
  rnd.fast = {0xFFFFFFFF};
  EXPECT_EQ(randomPaddingAddition(obf, window, 490, rnd), 10);  // window - size caps it
  // A size past the window leaves no room and gives 0, not -1.
  EXPECT_EQ(randomPaddingAddition(obf, window, 501, rnd), 0);
}

TEST(Padding, TransportPaddingRules) {
  PinnedRandom rnd;
  struct Case {
    const char* name;
    size_t packet;
    uint32_t mtu;
    size_t want;
  } standard[] = {
      {"keepalive", 0, 1420, 0}, {"one byte", 1, 1420, 15},      {"multiple", 64, 1420, 0},
      {"not beyond the MTU", 1419, 1420, 1}, {"no MTU", 17, 0, 15}, {"above the MTU wraps", 1425, 1420, 11},
  };
  for (const auto& c : standard) {
    SCOPED_TRACE(c.name);
    Obfuscation obf;
    UdpWindow w;
    EXPECT_EQ(transportPadding(obf, w, c.packet, 0, c.mtu, rnd), c.want);
  }

  // Content padding addition first, then random trailers; both raise the window to the
  // datagram size first, so a big packet still has room.
  Obfuscation obf;
  obf.contentPaddingAddition.store(UintRange::fromUint32(10, 20));
  obf.randomTrailers = true;
  UdpWindow w;
  // Each padding pick uses one draw; draw 0 picks the range's low end.
  rnd.fast = {0};
  EXPECT_EQ(transportPadding(obf, w, 1000, 8, 1420, rnd), 0u);  // window = 1040, room 0
  EXPECT_EQ(w.load(), 1040u);
  rnd.fast = {0};
  // With the window at 1040, the content padding pick from draw 0 is the range's low end, 10.
  EXPECT_EQ(transportPadding(obf, w, 100, 8, 1420, rnd), 10u);
  obf.contentPaddingAddition.store(UintRange());
  rnd.fast = {0xFFFFFFFF};
  // Only trailers remain. The datagram counts as 140, the packet plus the same 40 bytes that
  // turned 1000 into 1040, so the largest draw gives 1040 − 140 − 1 = 899.
  EXPECT_EQ(transportPadding(obf, w, 100, 8, 1420, rnd), 1040u - 140 - 1);
}

// The default headers are the single values 1 to 4, with no prefix and no trailer (-1), so the
// initiation datagram is the bare 148-byte message with type 1.
TEST(Datagram, DefaultsAreStandardWireGuard) {
  Obfuscation obf;
  PinnedRandom rnd;
  std::array<uint8_t, kInitiationSize> msg{};
  storeLe32(msg.data(), obf.headers.init.load().pickOne(rnd));
  auto d = buildHandshakeDatagram(obf, kKindInitiation, msg, -1, nullptr, rnd).value();
  ASSERT_EQ(d.size(), 148u);
  EXPECT_EQ(loadLe32(d.data()), 1u);
  EXPECT_EQ(obf.headers.response.load().pickOne(rnd), 2u);
  EXPECT_EQ(obf.headers.cookie.load().pickOne(rnd), 3u);
  EXPECT_EQ(obf.headers.transport.load().pickOne(rnd), 4u);
}

// paddings.init = 20 puts a 20-byte prefix in front of the 148-byte message. A trailer of 30 adds
// to the end, giving 168 and 198 bytes.
TEST(Datagram, PrefixMacsAndTrailerLayout) {
  Obfuscation obf;
  obf.paddings.init = 20;
  PinnedRandom rnd;
  CookieGenerator gen;
  NoisePublicKey key;
  key.bytes[0] = 9;
  gen.init(key);
  CookieChecker checker;
  checker.init(key);
  std::array<uint8_t, kInitiationSize> msg{};
  storeLe32(msg.data(), 150);
  auto macs = [&gen](std::span<uint8_t> m) { gen.addMacs(m); };

  auto d1 = buildHandshakeDatagram(obf, kKindInitiation, msg, -1, macs, rnd).value();
  auto d2 = buildHandshakeDatagram(obf, kKindInitiation, msg, 30, macs, rnd).value();
  ASSERT_EQ(d1.size(), 168u);
  ASSERT_EQ(d2.size(), 198u);
  // The prefixes differ between two builds, so they are not fixed bytes.
  EXPECT_NE(Bytes(d1.begin(), d1.begin() + 20), Bytes(d2.begin(), d2.begin() + 20));
  // The header value 150 written into msg is still there at the start of the message, after the
  // prefix.
  EXPECT_EQ(loadLe32(d1.data() + 20), 150u);
  // MAC1 was computed over the message with its picked header.
  EXPECT_TRUE(checker.checkMac1(std::span<const uint8_t>(d1.data() + 20, 148)));
  // MAC1 still checks with a trailer, since it covers only the 148 message bytes.
  EXPECT_TRUE(checker.checkMac1(std::span<const uint8_t>(d2.data() + 20, 148)));
}

}  // namespace
}  // namespace vx::engine
