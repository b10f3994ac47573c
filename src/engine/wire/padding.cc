/*
 * Chooses how many zero bytes to append to an inner packet, bounded by the peer's UDP window.
 * transportPadding first raises the window to the full datagram length. It then tries the content
 * padding addition, then a random trailer, and otherwise rounds up to a multiple of 16.
 */
#include "engine/wire/padding.h"

#include <algorithm>

namespace vx::engine {

void UdpWindow::raise(uint64_t size) {
  // Sizes above 32 bits clamp to UINT32_MAX.
  uint32_t v = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
  // The load and the store are separate steps, so two concurrent raises can leave the smaller
  // value.
  if (v > value_.load(std::memory_order_relaxed)) value_.store(v, std::memory_order_relaxed);
}

int64_t peerRandomTrailer(const Obfuscation& obf, const UdpWindow& window, uint64_t size,
                          RandomSource& rnd) {
  if (!obf.randomTrailers.load(std::memory_order_relaxed)) return -1;
  uint64_t w = window.load();
  if (w < size) return 0;
  // Example: a window of 500 and a size of 120 give a value in [0, 380).
  return rnd.fastBelow(static_cast<uint32_t>(w - size));
}

int64_t deviceRandomTrailer(const Obfuscation& obf, uint64_t size, RandomSource& rnd) {
  if (!obf.randomTrailers.load(std::memory_order_relaxed)) return -1;
  if (size > kDeviceTrailerBound) return 0;
  return rnd.fastBelow(static_cast<uint32_t>(kDeviceTrailerBound - size));
}

int64_t randomPaddingAddition(const Obfuscation& obf, const UdpWindow& window, uint64_t size,
                              RandomSource& rnd) {
  UintRange range = obf.contentPaddingAddition.load();
  if (range.isZero()) return -1;
  uint64_t w = window.load();
  if (w < size) return 0;
  // The pick is capped by the room left in the window: window 500, size 420 and a pick of 200 give
  // 80.
  return std::min<uint64_t>(w - size, range.pickOne(rnd));
}

size_t standardPadding(size_t packetLen, uint32_t mtu) {
  size_t last = packetLen;
  if (mtu == 0) return ((last + kPaddingMultiple - 1) & ~size_t(kPaddingMultiple - 1)) - last;
  // With an MTU, only the last MTU-sized piece is padded, and never past the MTU. For MTU 1420,
  // length 1400 pads to 1408, giving 8. Length 1415 rounds to 1424, is capped at 1420, and gives
  // 5.
  if (last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~size_t(kPaddingMultiple - 1);
  if (padded > mtu) padded = mtu;
  return padded - last;
}

size_t transportPadding(const Obfuscation& obf, UdpWindow& window, size_t packetLen, uint32_t s4,
                        uint32_t mtu, RandomSource& rnd) {
  uint64_t l = uint64_t(packetLen) + s4 + kTransportMinSize;
  // Raising first keeps the window at least l, so the helpers below never take their w < size
  // branch from here.
  window.raise(l);
  int64_t m = randomPaddingAddition(obf, window, l, rnd);
  if (m < 0) m = peerRandomTrailer(obf, window, l, rnd);
  if (m < 0) return standardPadding(packetLen, mtu);
  return static_cast<size_t>(m);
}

}  // namespace vx::engine
