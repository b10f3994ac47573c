/*
 * Keeps one token bucket per source address in a map under a shared mutex, each entry with its own
 * mutex for token updates. allow() reads under the shared lock and inserts under the write lock;
 * the cleaner thread, started by init() and joined by close(), removes idle entries under the
 * write lock.
 */
#include "engine/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace vx::engine {

Ratelimiter::Ratelimiter(const Clock& clock) : clock_(clock) {}

Ratelimiter::~Ratelimiter() { close(); }

void Ratelimiter::init() {
  // Joins any running cleaner first so it never works on the table being cleared.
  close();
  {
    std::unique_lock lock(mutex_);
    table_.clear();
  }
  std::lock_guard lk(cleanerMutex_);
  cleanerStop_ = false;
  cleanerWoken_ = false;
  cleaner_ = std::thread([this] { cleanerLoop(); });
}

void Ratelimiter::close() {
  {
    std::lock_guard lk(cleanerMutex_);
    cleanerStop_ = true;
  }
  cleanerWake_.notify_all();
  if (cleaner_.joinable()) cleaner_.join();
}

namespace {

template <class Entry>
bool spend(Entry& e, WallTime now) {
  std::lock_guard entryLock(e.mutex);
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.lastTime).count();
  // Tokens grow by the nanoseconds elapsed, capped at five packet costs; a clock stepping back
  // adds nothing. Example: 60 ms stored plus 30 ms elapsed is 90 ms, above the 50 ms cost, leaving
  // 40 ms.
  e.tokens += std::max<int64_t>(elapsed, 0);
  e.lastTime = now;
  e.tokens = std::min(e.tokens, kMaxTokensNs);
  if (e.tokens > kPacketCostNs) {
    e.tokens -= kPacketCostNs;
    return true;
  }
  return false;
}

}  // namespace

bool Ratelimiter::allow(std::span<const uint8_t> address) {
  Key key{};
  // Addresses longer than 16 bytes are keyed by their first 16; the length byte keeps a 4-byte
  // address apart from a 16-byte one starting with the same bytes.
  key[0] = static_cast<uint8_t>(std::min<size_t>(address.size(), 16));
  std::memcpy(key.data() + 1, address.data(), key[0]);
  const WallTime now = clock_.now();

  // The entry is updated while the table is read-locked: the cleaner frees entries under the
  // write lock, so an entry cannot disappear under us.
  {
    std::shared_lock lock(mutex_);
    auto it = table_.find(key);
    if (it != table_.end()) return spend(*it->second, now);
  }
  bool wasEmpty = false;
  {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = table_.try_emplace(key);
    if (!inserted) return spend(*it->second, now);  // another thread created it meanwhile
    it->second = std::make_unique<Entry>();
    // The first packet from a new address is allowed and charged at once.
    it->second->tokens = kMaxTokensNs - kPacketCostNs;
    it->second->lastTime = now;
    wasEmpty = table_.size() == 1;
  }
  // Only the insertion that makes the table non-empty wakes the cleaner from its idle wait.
  if (wasEmpty) {
    {
      std::lock_guard lk(cleanerMutex_);
      cleanerWoken_ = true;
    }
    cleanerWake_.notify_all();
  }
  return true;
}

void Ratelimiter::cleanOnce() {
  const WallTime now = clock_.now();
  std::unique_lock lock(mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    bool stale;
    {
      std::lock_guard entryLock(it->second->mutex);
      stale = now - it->second->lastTime > std::chrono::seconds(1);
    }
    it = stale ? table_.erase(it) : std::next(it);
  }
}

size_t Ratelimiter::size() const {
  std::shared_lock lock(mutex_);
  return table_.size();
}

void Ratelimiter::cleanerLoop() {
  bool ticking = false;
  std::unique_lock lk(cleanerMutex_);
  while (!cleanerStop_) {
    if (!ticking) {
      cleanerWake_.wait(lk, [this] { return cleanerStop_ || cleanerWoken_; });
    } else {
      cleanerWake_.wait_for(lk, std::chrono::seconds(1), [this] { return cleanerStop_; });
    }
    if (cleanerStop_) break;
    if (cleanerWoken_) {
      cleanerWoken_ = false;
      ticking = true;
      continue;
    }
    // Released during the pass so allow() can set the wake flag without waiting.
    lk.unlock();
    cleanOnce();
    bool empty = size() == 0;
    lk.lock();
    // Ticking stops only when the table is empty and no insertion woke the cleaner meanwhile.
    if (empty && !cleanerWoken_) ticking = false;
  }
}

}  // namespace vx::engine
