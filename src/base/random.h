#pragma once
// Two random sources with fixed roles. Bytes an observer could see (keys, prefixes, junk,
// trailers) come from the system's secure source; counts, sizes, picks and jitter come from the
// fast generator, which is per thread and needs no lock.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace vx {

// Fills `out` from the kernel's CSPRNG (getrandom).
Error secureRandom(std::span<unsigned char> out);

// Fast uniform generator (xoshiro256**), seeded per thread from the secure source.
uint64_t fastRandom64();
// Uniform in [0, n); n == 0 gives 0.
uint64_t fastRandomBelow(uint64_t n);
// Uniform in [lo, hi], inclusive.
uint64_t fastRandomRange(uint64_t lo, uint64_t hi);

}  // namespace vx
