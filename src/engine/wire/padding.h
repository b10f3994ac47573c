#pragma once
// Random trailers, content padding and the per-peer datagram-size window that bounds both, so a
// disguised datagram is never longer than what the path has already carried.

#include <atomic>
#include <cstdint>

#include "engine/wire/obfuscation.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

inline constexpr uint32_t kInitialUdpWindow = 500;
inline constexpr uint32_t kDeviceTrailerBound = 500;
inline constexpr uint32_t kPaddingMultiple = 16;

// The largest datagram the peer's current endpoint has been seen to carry. Raised without a lock
// (compare, then store), so it is advisory.
class UdpWindow {
 public:
  uint32_t load() const { return value_.load(std::memory_order_relaxed); }
  void raise(uint64_t size);
  void reset() { value_.store(kInitialUdpWindow, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> value_{kInitialUdpWindow};
};

// -1 when trailers are off; 0 when window < size; else uniform in [0, window - size).
int64_t peerRandomTrailer(const Obfuscation& obf, const UdpWindow& window, uint64_t size,
                          RandomSource& rnd);
// -1 when off; uniform in [0, 500 - size) when size <= 500; else 0.
int64_t deviceRandomTrailer(const Obfuscation& obf, uint64_t size, RandomSource& rnd);
// -1 when the range is unset; 0 when window < size; else min(window - size, PickOne(range)).
int64_t randomPaddingAddition(const Obfuscation& obf, const UdpWindow& window, uint64_t size,
                              RandomSource& rnd);
// Zero bytes that pad a packet to a multiple of 16, never beyond a non-zero MTU.
size_t standardPadding(size_t packetLen, uint32_t mtu);
// The zero bytes to append to an inner packet before sealing: raises the window to
// packetLen + S4 + 32, then content padding addition, else a random trailer, else the standard.
size_t transportPadding(const Obfuscation& obf, UdpWindow& window, size_t packetLen, uint32_t s4,
                        uint32_t mtu, RandomSource& rnd);

}  // namespace vx::engine
