/*
 * Classifies a received datagram by its length and by the masked header value at each kind's
 * prefix offset, then unmasks it in place. classifyDatagram builds the header cipher from the
 * datagram's first 12 bytes and draws a 4-byte mask from it. It passes that mask to
 * determinePacketTypeAndPadding and isLiveTransport, which both compare header bytes XOR the mask
 * against the configured ranges. The same cipher then continues its keystream over the rest of the
 * protected range.
 */
#include "engine/wire/classify.h"

namespace vx::engine {
namespace {

// Reads the four header bytes at `at` XOR the mask as a little-endian value; callers check first
// that at + 4 fits inside the datagram.
uint32_t maskedHeader(std::span<const uint8_t> d, size_t at, HeaderMask mask) {
  uint8_t b[4];
  for (int i = 0; i < 4; i++) b[i] = d[at + i] ^ mask[i];
  return loadLe32(b);
}

// Exact length, or any longer length when random trailers are on: with a prefix of 10, an
// initiation fits 158 bytes, and fits 170 only with trailers.
bool lengthFits(size_t len, size_t expected, bool trailers) {
  return len == expected || (trailers && len > expected);
}

}  // namespace

PacketClass determinePacketTypeAndPadding(const Obfuscation& obf, std::span<const uint8_t> datagram,
                                          HeaderMask mask) {
  const size_t len = datagram.size();
  const bool trailers = obf.randomTrailers.load(std::memory_order_relaxed);
  struct Candidate {
    MessageKind kind;
    uint32_t size;
  };
  static constexpr Candidate handshakeKinds[] = {{kKindInitiation, kInitiationSize},
                                                 {kKindResponse, kResponseSize},
                                                 {kKindCookieReply, kCookieReplySize}};
  // The first kind whose length and header both fit wins, so overlapping header ranges resolve to
  // initiation before response before cookie reply.
  for (const auto& c : handshakeKinds) {
    uint64_t s = obf.paddings.forKind(c.kind);
    if (!lengthFits(len, s + c.size, trailers)) continue;
    if (obf.headers.forKind(c.kind).contains(maskedHeader(datagram, s, mask))) {
      return {c.size, c.kind, static_cast<uint32_t>(s)};
    }
  }
  // Transport accepts any length from prefix + 32 upward, whatever the trailer setting, because
  // its payload length varies.
  uint64_t s4 = obf.paddings.transport.load(std::memory_order_relaxed);
  if (len >= s4 + kTransportMinSize &&
      obf.headers.transport.load().contains(maskedHeader(datagram, s4, mask))) {
    return {kTransportMinSize, kKindTransport, static_cast<uint32_t>(s4)};
  }
  return {};
}

bool isLiveTransport(const Obfuscation& obf, std::span<const uint8_t> datagram, HeaderMask mask,
                     const SessionIndexLookup& sessions) {
  uint64_t s4 = obf.paddings.transport.load(std::memory_order_relaxed);
  if (datagram.size() < s4 + kTransportMinSize) return false;
  if (!obf.headers.transport.load().contains(maskedHeader(datagram, s4, mask))) return false;
  uint8_t index[4];
  // The receiver index follows the 4-byte header and is still protected, so a fresh cipher's
  // keystream bytes 4..7 are XORed into it below.
  for (int i = 0; i < 4; i++) index[i] = datagram[s4 + 4 + i];
  auto cipher = obf.headerProtection.cipher(datagram);
  if (!cipher.ok()) return false;
  if (cipher->has_value()) {
    uint8_t stream[8] = {};
    (*cipher)->apply(stream);
    for (int i = 0; i < 4; i++) index[i] ^= stream[4 + i];
  }
  return sessions.hasKeypair(loadLe32(index));
}

Result<ClassifiedDatagram> classifyDatagram(const Obfuscation& obf, std::span<uint8_t> datagram,
                                            const SessionIndexLookup& sessions) {
  ClassifiedDatagram out;
  if (datagram.size() < kTransportMinSize) {
    out.tooShort = true;
    return out;
  }
  auto cipher = obf.headerProtection.cipher(datagram);
  if (!cipher.ok()) return cipher.error();
  HeaderMask mask{};
  if (cipher->has_value()) mask = (*cipher)->take4();

  PacketClass pc = determinePacketTypeAndPadding(obf, datagram, mask);
  // A handshake match yields when the same bytes also read as transport to a live keypair, so a
  // transport message whose length equals a handshake size is not misread.
  if (pc.kind != kKindUnknown && pc.kind != kKindTransport &&
      isLiveTransport(obf, datagram, mask, sessions)) {
    pc = {kTransportMinSize, kKindTransport, obf.paddings.transport.load(std::memory_order_relaxed)};
  }
  if (pc.kind == kKindUnknown) return out;

  // Transport keeps everything after the prefix, trailer included; handshake kinds cut at their
  // fixed size, which drops any trailer.
  size_t msgLen = pc.kind == kKindTransport ? datagram.size() - pc.prefix : pc.size;
  std::span<uint8_t> message = datagram.subspan(pc.prefix, msgLen);
  // take4 left the cipher at keystream byte 4, so the XOR below continues over the rest of the
  // protected range: 12 more bytes for transport, size - 4 for handshakes.
  for (int i = 0; i < 4; i++) message[i] ^= mask[i];
  if (cipher->has_value()) {
    size_t protectedLen = pc.kind == kKindTransport ? kTransportHeaderSize : pc.size;
    (*cipher)->apply(message.subspan(4, protectedLen - 4));
  }
  out.kind = pc.kind;
  out.prefix = pc.prefix;
  out.message = message;
  return out;
}

}  // namespace vx::engine
