/*
 * Runs a Timer's callback on its own thread, which sleeps until the deadline set by arm() and
 * fires only if that deadline is still the current one.
 */
#include "base/sync.h"

namespace vx {

Timer::Timer(std::function<void()> fn) : fn_(std::move(fn)), thread_([this] { loop(); }) {}

Timer::~Timer() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    due_.reset();
  }
  cv_.notify_all();
  thread_.join();
}

void Timer::arm(std::chrono::nanoseconds delay) {
  {
    std::lock_guard lk(mu_);
    due_ = std::chrono::steady_clock::now() + delay;
  }
  cv_.notify_all();
}

bool Timer::stop() {
  std::lock_guard lk(mu_);
  bool was = due_.has_value();
  due_.reset();
  cv_.notify_all();
  return was;
}

bool Timer::pending() const {
  std::lock_guard lk(mu_);
  return due_.has_value();
}

void Timer::loop() {
  std::unique_lock lk(mu_);
  while (!quit_) {
    if (!due_) {
      cv_.wait(lk);
      continue;
    }
    auto due = *due_;
    // A wake-up after arm() or stop() has changed due_ loops back instead of firing the stale
    // deadline.
    if (cv_.wait_until(lk, due) == std::cv_status::timeout && due_ && *due_ == due) {
      due_.reset();
      lk.unlock();
      // fn_ runs without the lock held, so it can call arm() or stop().
      fn_();
      lk.lock();
    }
  }
}

}  // namespace vx
