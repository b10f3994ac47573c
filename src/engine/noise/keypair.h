#pragma once
// Session keypairs and the three-slot rotation (previous, current, next) of a peer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "engine/noise/aead.h"
#include "engine/replay/replay_filter.h"
#include "engine/tai64n/clock.h"

namespace vx::engine {

struct Keypair {
  std::atomic<uint64_t> sendNonce{0};
  TransportAead send;
  TransportAead receive;
  ReplayFilter replayFilter;  // used by the peer's one sequential receiver
  bool isInitiator = false;
  WallTime created{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// `next` is also published as a raw pointer so the receive path can test it without the lock;
// change it only through setNextLocked() while holding the write lock.
struct Keypairs {
  mutable std::shared_mutex mutex;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;
  std::shared_ptr<Keypair> next;

  std::shared_ptr<Keypair> currentKeypair() const {
    std::shared_lock lock(mutex);
    return current;
  }
  bool isNext(const Keypair* kp) const { return nextRaw_.load(std::memory_order_acquire) == kp; }
  void setNextLocked(std::shared_ptr<Keypair> kp) {
    nextRaw_.store(kp.get(), std::memory_order_release);
    next = std::move(kp);
  }

 private:
  std::atomic<Keypair*> nextRaw_{nullptr};
};

}  // namespace vx::engine
