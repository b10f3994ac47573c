#pragma once
// The small concurrency toolkit the program is written with: a bounded channel that can be
// closed, a one-shot signal, a wait group, and a one-shot timer that can be re-armed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vx {

// A bounded FIFO. send() blocks while full; trySend() does not. recv() blocks until an item
// arrives or the channel is closed and drained (then it returns nullopt).
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  // False when full or closed; the item is dropped then.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }
  // Waits at most `d`; nullopt on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> recvFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    notEmpty_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return popLocked();
  }
  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    return popLocked();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  std::optional<T> popLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Closed once, waited on by many. Identity matters: holders compare pointers to know whether
// a signal is still the one they were given.
class Signal {
 public:
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }
  // True when closed within `d`.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};
using SignalPtr = std::shared_ptr<Signal>;

class WaitGroup {
 public:
  void add(int n) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void done() { add(-1); }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A one-shot timer on its own thread: arm() (re)schedules `fn` after a delay, stop() cancels a
// pending run. The destructor stops the timer and joins its thread; `fn` never runs after it.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void arm(std::chrono::nanoseconds delay);
  // True when a pending run was cancelled.
  bool stop();
  bool pending() const;

 private:
  void loop();
  std::function<void()> fn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> due_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vx
