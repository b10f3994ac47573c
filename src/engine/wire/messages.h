#pragma once
// The protocol's messages and their little-endian serialisation. Offsets are from the first
// byte of the message, after any prefix.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vx::engine {

// Internal kind numbers; the wire carries a header value picked from each kind's range instead.
enum MessageKind : uint32_t {
  kKindUnknown = 0,
  kKindInitiation = 1,
  kKindResponse = 2,
  kKindCookieReply = 3,
  kKindTransport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = 32;  // header and tag
inline constexpr size_t kMessageBufferSize = 2016;
inline constexpr size_t kMaxInnerPacket = kMessageBufferSize - 32;

struct MessageInitiation {
  uint32_t type = 0;
  uint32_t sender = 0;
  std::array<uint8_t, 32> ephemeral{};
  std::array<uint8_t, 48> sealedStatic{};
  std::array<uint8_t, 28> timestamp{};
  std::array<uint8_t, 16> mac1{};
  std::array<uint8_t, 16> mac2{};

  void serialize(std::span<uint8_t, kInitiationSize> out) const;
  static std::optional<MessageInitiation> parse(std::span<const uint8_t> in);  // exactly 148
};

struct MessageResponse {
  uint32_t type = 0;
  uint32_t sender = 0;
  uint32_t receiver = 0;
  std::array<uint8_t, 32> ephemeral{};
  std::array<uint8_t, 16> empty{};
  std::array<uint8_t, 16> mac1{};
  std::array<uint8_t, 16> mac2{};

  void serialize(std::span<uint8_t, kResponseSize> out) const;
  static std::optional<MessageResponse> parse(std::span<const uint8_t> in);  // exactly 92
};

struct MessageCookieReply {
  uint32_t type = 0;
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 32> cookie{};

  void serialize(std::span<uint8_t, kCookieReplySize> out) const;
  static std::optional<MessageCookieReply> parse(std::span<const uint8_t> in);  // exactly 64
};

// Transport header at the start of `out` (16 bytes): type, receiver, counter.
void writeTransportHeader(std::span<uint8_t> out, uint32_t type, uint32_t receiver, uint64_t counter);
struct TransportHeader {
  uint32_t type;
  uint32_t receiver;
  uint64_t counter;
};
TransportHeader readTransportHeader(std::span<const uint8_t> in);  // at least 16 bytes

uint32_t loadLe32(const uint8_t* p);
uint64_t loadLe64(const uint8_t* p);
void storeLe32(uint8_t* p, uint32_t v);
void storeLe64(uint8_t* p, uint64_t v);

}  // namespace vx::engine
