#pragma once
// The work queues and free lists of the data path.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace vx::engine {

// A lock that may be released by another thread than the one that took it: a container is
// locked by its producer and unlocked by the crypto worker that finished it. The waiter spins
// briefly first, since the crypto work on one container takes a few microseconds and a sleep
// and wake-up costs more than that.
class Gate {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      bool expected = false;
      if (locked_.compare_exchange_weak(expected, true, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
    std::unique_lock lk(mu_);
    ++waiters_;
    cv_.wait(lk, [&] {
      bool expected = false;
      return locked_.compare_exchange_strong(expected, true, std::memory_order_acquire);
    });
    --waiters_;
  }
  void unlock() {
    locked_.store(false, std::memory_order_release);
    std::lock_guard lk(mu_);
    if (waiters_) cv_.notify_all();
  }

 private:
  static constexpr int kSpins = 64;
  std::atomic<bool> locked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int waiters_ = 0;
};

// Receives from a queue, polling it briefly before sleeping: on the data path the next item
// usually arrives within microseconds, sooner than a sleep and wake-up take.
template <class T>
std::optional<T> recvSoon(Channel<T>& ch) {
  for (int i = 0; i < 32; ++i) {
    if (auto v = ch.tryRecv()) return v;
    std::this_thread::yield();
  }
  return ch.recv();
}

// A shared queue with a count of registered writers; it closes when the count reaches zero.
// The device itself is the first user.
template <class T>
class SharedQueue {
 public:
  explicit SharedQueue(size_t capacity) : ch(capacity) {}
  void addUsers(int n) { users_.fetch_add(n); }
  void release() {
    if (users_.fetch_sub(1) == 1) ch.close();
  }
  Channel<T> ch;

 private:
  std::atomic<int> users_{1};
};

// A free list without a limit: get() never waits, put() keeps the item for reuse.
template <class T>
class WaitPool {
 public:
  T* get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        T* p = free_.back().release();
        free_.pop_back();
        return p;
      }
    }
    return new T();
  }
  void put(T* p) {
    if (!p) return;
    std::lock_guard lk(mu_);
    free_.emplace_back(p);
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace vx::engine
