#pragma once
// An inclusive range of unsigned 32-bit values in one 64-bit word: low bound in the low half,
// high bound in the high half. Zero means unset.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

class UintRange {
 public:
  constexpr UintRange() = default;
  static constexpr UintRange fromUint32(uint32_t lo, uint32_t hi) {
    return UintRange((static_cast<uint64_t>(hi) << 32) | lo);
  }
  static constexpr UintRange fromWord(uint64_t word) { return UintRange(word); }
  // "N" or "A-B" (decimal); errors "wrong format", "wrong range specified" or the number's.
  static Result<UintRange> fromString(std::string_view text);

  constexpr uint32_t lo() const { return static_cast<uint32_t>(word_); }
  constexpr uint32_t hi() const { return static_cast<uint32_t>(word_ >> 32); }
  constexpr uint64_t word() const { return word_; }
  constexpr bool isZero() const { return word_ == 0; }
  constexpr bool contains(uint32_t v) const { return lo() <= v && v <= hi(); }
  constexpr bool overlap(UintRange b) const { return lo() <= b.hi() && b.lo() <= hi(); }
  // lo + r, r uniform in [0, hi - lo + 1); the full 32-bit range wraps the count to 0 and gives lo.
  uint32_t pickOne(RandomSource& rnd = systemRandom()) const;
  std::string toString() const;

  friend constexpr bool operator==(UintRange a, UintRange b) { return a.word_ == b.word_; }

 private:
  explicit constexpr UintRange(uint64_t w) : word_(w) {}
  uint64_t word_ = 0;
};

class AtomicUintRange {
 public:
  AtomicUintRange() = default;
  explicit AtomicUintRange(UintRange r) : word_(r.word()) {}
  UintRange load() const { return UintRange::fromWord(word_.load(std::memory_order_relaxed)); }
  void store(UintRange r) { word_.store(r.word(), std::memory_order_relaxed); }
  UintRange swap(UintRange r) {
    return UintRange::fromWord(word_.exchange(r.word(), std::memory_order_relaxed));
  }

 private:
  std::atomic<uint64_t> word_{0};
};

}  // namespace vx::engine
