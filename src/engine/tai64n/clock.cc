/*
 * Supplies the process-wide Clock backed by std::chrono::system_clock, created once on first use.
 */
#include "engine/tai64n/clock.h"

namespace vx::engine {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock c;
  return c;
}

}  // namespace vx::engine
