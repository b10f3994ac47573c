#include "engine/wire/junk.h"

namespace vx::engine {

uint32_t junkSize(uint32_t min, uint32_t max, RandomSource& rnd) {
  // The difference is unsigned and wraps when max < min; configuration refuses that setting.
  return min + rnd.fastBelow(max - min);
}

Result<std::vector<Bytes>> junkPackets(const Obfuscation& obf, RandomSource& rnd) {
  uint32_t count = obf.junk.count.load(std::memory_order_relaxed);
  uint32_t min = obf.junk.min.load(std::memory_order_relaxed);
  uint32_t max = obf.junk.max.load(std::memory_order_relaxed);
  std::vector<Bytes> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    Bytes junk(junkSize(min, max, rnd));
    if (Error err = rnd.secureFill(junk)) return err;
    out.push_back(std::move(junk));
  }
  return out;
}

}  // namespace vx::engine
