/*
 * Backs systemRandom with base's secure and fast generators, taking the high 32 bits of each
 * 64-bit fast draw.
 */
#include "engine/wire/random_source.h"

#include "base/random.h"

namespace vx::engine {
namespace {

class SystemRandom final : public RandomSource {
 public:
  Error secureFill(std::span<uint8_t> out) override { return secureRandom(out); }
  uint32_t fast32() override { return static_cast<uint32_t>(fastRandom64() >> 32); }
};

}  // namespace

RandomSource& systemRandom() {
  static SystemRandom r;
  return r;
}

}  // namespace vx::engine
