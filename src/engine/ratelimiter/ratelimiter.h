#pragma once
// Per-source-address token bucket for handshake messages: 20 per second, burst 5. Tokens are
// nanoseconds of accumulated time. A cleaner thread drops entries idle for more than a second and
// sleeps while the table is empty.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <thread>

#include "engine/tai64n/clock.h"

namespace vx::engine {

inline constexpr int64_t kPacketCostNs = 1'000'000'000 / 20;
inline constexpr int64_t kMaxTokensNs = kPacketCostNs * 5;

class Ratelimiter {
 public:
  explicit Ratelimiter(const Clock& clock = systemClock());
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // (Re)starts: empties the table and restarts the cleaner.
  void init();
  // `address` is the whole source IP, 4 or 16 bytes.
  bool allow(std::span<const uint8_t> address);
  // Stops the cleaner.
  void close();

  // One cleaner pass (tests call it instead of waiting for the ticker).
  void cleanOnce();
  size_t size() const;

 private:
  using Key = std::array<uint8_t, 17>;  // length byte, then the address
  struct Entry {
    std::mutex mutex;
    WallTime lastTime;
    int64_t tokens = 0;
  };
  void cleanerLoop();

  const Clock& clock_;
  mutable std::shared_mutex mutex_;
  std::map<Key, std::unique_ptr<Entry>> table_;

  std::mutex cleanerMutex_;
  std::condition_variable cleanerWake_;
  bool cleanerStop_ = false;
  bool cleanerWoken_ = false;
  std::thread cleaner_;
};

}  // namespace vx::engine
