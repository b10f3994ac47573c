#pragma once
// Checks on a decrypted inner packet before it is written to the adapter.

#include <cstddef>
#include <cstdint>
#include <span>

namespace vx::engine {

struct InnerPacket {
  enum Verdict { kKeepalive, kValid, kBadLength, kBadVersion };
  Verdict verdict = kKeepalive;
  size_t length = 0;                // the packet cut to its own length field (kValid)
  std::span<const uint8_t> source;  // its source address (kValid)
  bool v6 = false;
};

// Empty or starting with a zero byte: a keepalive (content padding is zeros). Otherwise an IPv4
// packet needs 20 bytes and a total length within [20, plaintext length]; an IPv6 packet 40
// bytes and 40 + payload length within the plaintext (a plain sum, no 16-bit wrap).
InnerPacket checkInnerPacket(std::span<const uint8_t> plaintext);

}  // namespace vx::engine
