/*
 * Tests packet classification. determinePacketTypeAndPadding finds a message's size, kind and
 * prefix from the configured paddings, header ranges and trailer setting. classifyDatagram also
 * flags input that is too short, and prefers a transport reading whose session index is live. It
 * returns the message as a slice inside the datagram. Sessions answers hasKeypair from a set of
 * live indices. The last test runs seeded random settings and bytes to check that every returned
 * slice stays within the datagram.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/encoding.h"

#include "engine/wire/classify.h"

namespace vx::engine {
namespace {

struct Sessions : SessionIndexLookup {
  bool hasKeypair(uint32_t index) const override { return live.count(index) > 0; }
  std::set<uint32_t> live;
};

struct Settings {
  uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  bool trailers = false;
};

// A datagram of `len` bytes with little-endian values written at the given offsets.
Bytes datagram(size_t len, std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  // Filling with 0xAB keeps unwritten bytes away from the small default header values, so only the
  // written fields can match.
  Bytes d(len, 0xAB);
  for (auto [at, v] : fields) storeLe32(d.data() + at, v);
  return d;
}

// An initiation takes 148 bytes plus s1, so with s1 = 20 its header is read at offset 20 of a
// 168-byte datagram. With s2 = 56, a response also spans 56 + 92 = 148 bytes. The initiation is
// tried first and wins when both headers fit. A transport needs s4 + 32 bytes, so with s4 = 8 it
// needs 40.
TEST(Classify, OrderSizesAndRanges) {
  struct Case {
    const char* name;
    Settings s;
    Bytes d;
    // Each expected value is {message size, kind, prefix}, and an empty {} means the datagram was
    // not recognised.
    PacketClass want;
  } cases[] = {
      {"initiation", {}, datagram(148, {{0, 1}}), {148, kKindInitiation, 0}},
      {"response", {}, datagram(92, {{0, 2}}), {92, kKindResponse, 0}},
      {"cookie reply", {}, datagram(64, {{0, 3}}), {64, kKindCookieReply, 0}},
      {"smallest transport", {}, datagram(32, {{0, 4}}), {32, kKindTransport, 0}},
      {"transport of initiation size", {}, datagram(148, {{0, 4}}), {32, kKindTransport, 0}},
      {"initiation header at the wrong length", {}, datagram(149, {{0, 1}}), {}},
      {"header outside every range", {}, datagram(148, {{0, 5}}), {}},
      {"prefix s1", {20, 0, 0, 0}, datagram(168, {{20, 1}}), {148, kKindInitiation, 20}},
      {"header at offset 0 ignored with s1", {20, 0, 0, 0}, datagram(168, {{0, 1}}), {}},
      {"trailer refused without the setting", {0, 0, 0, 16}, datagram(149, {{0, 1}}), {}},
      {"trailer accepted with it", {0, 0, 0, 16, true}, datagram(149, {{0, 1}}),
       {148, kKindInitiation, 0}},
      {"initiation wins over response of the same length", {0, 56, 0, 0},
       datagram(148, {{0, 1}, {56, 2}}), {148, kKindInitiation, 0}},
      {"response when the initiation header does not fit", {0, 56, 0, 0},
       datagram(148, {{0, 9}, {56, 2}}), {92, kKindResponse, 56}},
      {"transport needs s4 + 32 bytes", {0, 0, 0, 8}, datagram(39, {{8, 4}}), {}},
      {"transport with s4", {0, 0, 0, 8}, datagram(40, {{8, 4}}), {32, kKindTransport, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Obfuscation obf;
    // s1 to s4 are the prefix lengths placed before the initiation, response, cookie reply and
    // transport messages.
    obf.paddings.init = c.s.s1, obf.paddings.response = c.s.s2;
    obf.paddings.cookie = c.s.s3, obf.paddings.transport = c.s.s4;
    obf.randomTrailers = c.s.trailers;
    EXPECT_EQ(determinePacketTypeAndPadding(obf, c.d, {}), c.want);
  }
}

TEST(Classify, ConfiguredRangesAreInclusive) {
  Obfuscation obf;
  obf.headers.init.store(UintRange::fromUint32(100, 200));
  obf.headers.transport.store(UintRange::fromUint32(0x80000000, 0xFFFFFFFF));
  // Both ends of a range count: 100 and 200 match, while 99 and 201 do not. The top range reaches
  // 0xFFFFFFFF without wrapping.
  for (uint32_t v : {99u, 100u, 200u, 201u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(v);
    auto pc = determinePacketTypeAndPadding(obf, datagram(148, {{0, v}}), {});
    MessageKind want = v >= 100 && v <= 200 ? kKindInitiation
                       : v >= 0x80000000    ? kKindTransport
                                            : kKindUnknown;
    EXPECT_EQ(pc.kind, want);
  }
}

TEST(Classify, LiveTransportOverridesAHandshakeFit) {
  Obfuscation obf;
  obf.paddings.transport = 8;
  Sessions sessions;
  // Fits the initiation (header 1 at 0) and reads as transport at 8 for session 77.
  Bytes d = datagram(148, {{0, 1}, {8, 4}, {12, 77}});

  // No index is live yet, so the handshake fit at offset 0 is taken.
  auto plain = classifyDatagram(obf, d, sessions).value();
  EXPECT_EQ(plain.kind, kKindInitiation);
  EXPECT_EQ(plain.message.size(), 148u);

  sessions.live.insert(77);
  // Once 77 is live, reading header 4 at offset 8 with index 77 at offset 12 names a real session,
  // and that overrides the initiation fit.
  EXPECT_TRUE(isLiveTransport(obf, d, {}, sessions));
  auto live = classifyDatagram(obf, d, sessions).value();
  EXPECT_EQ(live.kind, kKindTransport);
  EXPECT_EQ(live.prefix, 8u);
  EXPECT_EQ(live.message.size(), 140u);  // everything after the prefix
  EXPECT_EQ(live.message.data(), d.data() + 8);
}

TEST(Classify, TooShortUnknownAndTrailerCut) {
  Obfuscation obf;
  Sessions sessions;
  // 31 bytes is one short of the 32-byte transport minimum. This is reported through tooShort, in
  // addition to the unknown kind.
  Bytes shortOne = datagram(31, {{0, 4}});
  auto r = classifyDatagram(obf, shortOne, sessions).value();
  EXPECT_TRUE(r.tooShort);
  EXPECT_EQ(r.kind, kKindUnknown);

  Bytes exact = datagram(32, {{0, 4}});
  EXPECT_EQ(classifyDatagram(obf, exact, sessions).value().kind, kKindTransport);

  Bytes junk = datagram(60, {{0, 0x12345678}});
  auto j = classifyDatagram(obf, junk, sessions).value();
  EXPECT_FALSE(j.tooShort);
  EXPECT_EQ(j.kind, kKindUnknown);

  // With trailers allowed and s2 = 4, a 146-byte datagram holds the 4-byte prefix, the 92-byte
  // response and 50 trailing bytes.
  obf.randomTrailers = true;
  obf.paddings.response = 4;
  Bytes withTrailer = datagram(4 + 92 + 50, {{4, 2}});
  auto t = classifyDatagram(obf, withTrailer, sessions).value();
  EXPECT_EQ(t.kind, kKindResponse);
  EXPECT_EQ(t.message.size(), 92u);  // the trailer is cut off
  EXPECT_EQ(t.message.data(), withTrailer.data() + 4);
}

}  // namespace
}  // namespace vx::engine

namespace vx::engine {
namespace {

TEST(Classify, ArbitraryDatagramsStayInBounds) {
  // Seeded random datagrams and settings: classification must never reach outside the datagram.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  Sessions sessions;
  sessions.live = {0, 1, 4};
  for (int i = 0; i < 20000; i++) {
    Obfuscation obf;
    obf.paddings.init = next() % 40, obf.paddings.response = next() % 40;
    obf.paddings.cookie = next() % 40, obf.paddings.transport = next() % 40;
    // The transport range runs from 0 to at most 7, so the small byte values written below often
    // read as transport headers.
    obf.headers.transport.store(UintRange::fromUint32(0, static_cast<uint32_t>(next() % 8)));
    obf.randomTrailers = next() & 1;
    if (next() % 3 == 0) {
      HeaderKey k{};
      k[0] = 1;
      // Header protection is turned on in about a third of the runs, so the bounds are also
      // checked with it enabled.
      obf.headerProtection.setKey(k);
    }
    Bytes d(next() % 300);
    for (auto& b : d) b = static_cast<uint8_t>(next() % 6);  // small values hit the ranges
    auto r = classifyDatagram(obf, d, sessions);
    ASSERT_TRUE(r.ok());
    if (r->kind == kKindUnknown) continue;
    ASSERT_GE(r->message.data(), d.data());
    ASSERT_LE(r->message.data() + r->message.size(), d.data() + d.size());
    // A recognised message is never shorter than the transport minimum, or, for other kinds, 64
    // bytes, the cookie reply size.
    ASSERT_GE(r->message.size(), r->kind == kKindTransport ? kTransportMinSize : 64u);
  }
}

}  // namespace
}  // namespace vx::engine
