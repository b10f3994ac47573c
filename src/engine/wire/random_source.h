#pragma once
// The two random sources with their fixed roles: bytes an observer sees as content come from the
// secure source; counts, sizes and header picks from the fast generator. Code that draws takes a
// RandomSource so tests can pin the draws.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace vx::engine {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Error secureFill(std::span<uint8_t> out) = 0;
  virtual uint32_t fast32() = 0;
  // (r * n) >> 32: uniform in [0, n), 0 for n == 0.
  uint32_t fastBelow(uint32_t n) {
    return static_cast<uint32_t>((static_cast<uint64_t>(fast32()) * n) >> 32);
  }
};

// The process's sources (getrandom and the per-thread fast generator of base).
RandomSource& systemRandom();

}  // namespace vx::engine
