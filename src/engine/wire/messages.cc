/*
 * Serialises the three handshake messages and the transport header as little-endian fields at
 * fixed offsets. Each serialize writes its fields in declaration order through Writer, and each
 * parse reads them back in the same order through Reader after an exact-size check, so the two
 * must change together. The byte helpers shift one byte at a time, so results do not depend on
 * host byte order.
 */
#include "engine/wire/messages.h"

#include <cstring>

namespace vx::engine {

uint32_t loadLe32(const uint8_t* p) {
  // Example: bytes 01 02 03 04 load as 0x04030201.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// The low word comes from bytes 0..3 and the high word from bytes 4..7.
uint64_t loadLe64(const uint8_t* p) { return uint64_t(loadLe32(p)) | uint64_t(loadLe32(p + 4)) << 32; }
void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void storeLe64(uint8_t* p, uint64_t v) {
  storeLe32(p, static_cast<uint32_t>(v));
  storeLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

namespace {

// Sequential little-endian writer and reader over a fixed-size record.
struct Writer {
  // The cursor moves past each field with no bounds check. The fixed-size span of serialize, or
  // the size check in parse, keeps it inside the record.
  uint8_t* p;
  void u32(uint32_t v) { storeLe32(p, v), p += 4; }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& a) { std::memcpy(p, a.data(), N), p += N; }
};
struct Reader {
  const uint8_t* p;
  uint32_t u32() { uint32_t v = loadLe32(p); p += 4; return v; }
  template <size_t N>
  void bytes(std::array<uint8_t, N>& a) { std::memcpy(a.data(), p, N), p += N; }
};

}  // namespace

void MessageInitiation::serialize(std::span<uint8_t, kInitiationSize> out) const {
  Writer w{out.data()};
  // 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes, which fills the span exactly.
  w.u32(type), w.u32(sender), w.bytes(ephemeral), w.bytes(sealedStatic), w.bytes(timestamp);
  w.bytes(mac1), w.bytes(mac2);
}

std::optional<MessageInitiation> MessageInitiation::parse(std::span<const uint8_t> in) {
  // Any other length is refused, including one with a trailer, so the caller must cut the message
  // to size first.
  if (in.size() != kInitiationSize) return std::nullopt;
  MessageInitiation m;
  Reader r{in.data()};
  m.type = r.u32(), m.sender = r.u32();
  r.bytes(m.ephemeral), r.bytes(m.sealedStatic), r.bytes(m.timestamp), r.bytes(m.mac1), r.bytes(m.mac2);
  return m;
}

void MessageResponse::serialize(std::span<uint8_t, kResponseSize> out) const {
  Writer w{out.data()};
  // 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92 bytes.
  w.u32(type), w.u32(sender), w.u32(receiver), w.bytes(ephemeral), w.bytes(empty);
  w.bytes(mac1), w.bytes(mac2);
}

std::optional<MessageResponse> MessageResponse::parse(std::span<const uint8_t> in) {
  if (in.size() != kResponseSize) return std::nullopt;
  MessageResponse m;
  Reader r{in.data()};
  m.type = r.u32(), m.sender = r.u32(), m.receiver = r.u32();
  r.bytes(m.ephemeral), r.bytes(m.empty), r.bytes(m.mac1), r.bytes(m.mac2);
  return m;
}

void MessageCookieReply::serialize(std::span<uint8_t, kCookieReplySize> out) const {
  Writer w{out.data()};
  // 4 + 4 + 24 + 32 = 64 bytes.
  w.u32(type), w.u32(receiver), w.bytes(nonce), w.bytes(cookie);
}

std::optional<MessageCookieReply> MessageCookieReply::parse(std::span<const uint8_t> in) {
  if (in.size() != kCookieReplySize) return std::nullopt;
  MessageCookieReply m;
  Reader r{in.data()};
  m.type = r.u32(), m.receiver = r.u32();
  r.bytes(m.nonce), r.bytes(m.cookie);
  return m;
}

void writeTransportHeader(std::span<uint8_t> out, uint32_t type, uint32_t receiver, uint64_t counter) {
  storeLe32(out.data(), type);
  storeLe32(out.data() + 4, receiver);
  storeLe64(out.data() + 8, counter);
}

TransportHeader readTransportHeader(std::span<const uint8_t> in) {
  // Reads 16 bytes without a size check; `in` must hold at least that many.
  return {loadLe32(in.data()), loadLe32(in.data() + 4), loadLe64(in.data() + 8)};
}

}  // namespace vx::engine
