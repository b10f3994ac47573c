#pragma once
// TAI64N timestamps as carried in handshake initiations. The low 24 bits of the nanoseconds are
// cleared, so the value does not reveal the sender's clock more precisely than ~16 ms.

#include <array>
#include <cstdint>
#include <string>

#include "engine/tai64n/clock.h"

namespace vx::engine {

struct Timestamp {
  std::array<uint8_t, 12> bytes{};

  static Timestamp stamp(WallTime t);
  // Lexicographic comparison of the 12 bytes.
  bool after(const Timestamp& other) const;
  // The local date and time it encodes.
  std::string toString() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace vx::engine
