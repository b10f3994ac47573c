#pragma once
// A per-peer protocol timer. `duration` is non-zero exactly while it is pending, so an expiry
// that raced with a Del sees zero and does nothing; DelSync also waits for a running expiry.

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "base/sync.h"

namespace vx::engine {

class PeerTimer {
 public:
  using Expiry = std::function<void(std::chrono::nanoseconds armedFor)>;
  explicit PeerTimer(Expiry fn) : fn_(std::move(fn)), timer_([this] { expired(); }) {}

  void mod(std::chrono::nanoseconds d) {
    std::unique_lock lk(modifying_);
    duration_ = d.count() > 0 ? d.count() : 1;
    timer_.arm(d);
  }
  void del() {
    std::unique_lock lk(modifying_);
    duration_ = 0;
    timer_.stop();
  }
  void delSync() {
    del();
    { std::lock_guard lk(running_); }
    del();
  }
  bool isPending() const {
    std::shared_lock lk(modifying_);
    return duration_ > 0;
  }

 private:
  void expired() {
    std::lock_guard run(running_);
    int64_t d;
    {
      std::unique_lock lk(modifying_);
      d = duration_;
      if (d == 0) return;
      duration_ = 0;
    }
    fn_(std::chrono::nanoseconds(d));
  }

  Expiry fn_;
  mutable std::shared_mutex modifying_;
  std::mutex running_;
  int64_t duration_ = 0;
  Timer timer_;  // last: destroyed first, so no expiry runs on a half-destroyed timer
};

}  // namespace vx::engine
