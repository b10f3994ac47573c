#pragma once
// The engine's notion of "now", injectable so tests drive time by hand.

#include <chrono>
#include <mutex>

namespace vx::engine {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

// The system clock.
const Clock& systemClock();

// A clock that only moves when told to; safe to read from several threads.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : now_(start) {}
  WallTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(WallTime t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  mutable std::mutex mutex_;
  WallTime now_;
};

}  // namespace vx::engine
