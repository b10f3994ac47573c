#pragma once
// Sliding-window replay filter of transport counters: 128 blocks of 64 bits, accepting counters
// up to 8128 behind the greatest one seen. Used by one receiver at a time (no lock).

#include <array>
#include <cstddef>
#include <cstdint>

namespace vx::engine {

inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1

class ReplayFilter {
 public:
  void reset();
  // False for counters at or above `limit`, too far behind, or seen before.
  bool validateCounter(uint64_t counter, uint64_t limit);

 private:
  static constexpr size_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace vx::engine
