/*
 * Tracks seen transport counters in a ring of bit blocks that moves forward with the greatest
 * counter.
 */
#include "engine/replay/replay_filter.h"

namespace vx::engine {

void ReplayFilter::reset() {
  last_ = 0;
  ring_.fill(0);
}

bool ReplayFilter::validateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t index = counter / 64;
  if (counter > last_) {
    uint64_t current = last_ / 64;
    uint64_t diff = index - current;
    if (diff > kBlocks) diff = kBlocks;  // clear at most the whole ring
    // Blocks passed over are cleared for reuse; moving from last 100 to counter 200 clears blocks
    // 2 and 3.
    for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    return false;
  }
  uint64_t bit = uint64_t{1} << (counter % 64);
  uint64_t& block = ring_[index % kBlocks];
  bool fresh = (block & bit) == 0;
  block |= bit;
  return fresh;
}

}  // namespace vx::engine
