#pragma once
// What the engine needs from a virtual adapter: packets in and out at an offset inside the
// engine's own buffers, the MTU, and a stream of adapter events.

#include <cstddef>
#include <span>
#include <string>

#include "base/error.h"
#include "base/sync.h"

namespace vx::engine::tun {

// Event bits; several may arrive in one value.
enum Event : int {
  EventUp = 1,
  EventDown = 2,
  EventMTUUpdate = 4,
};

// The closed-file error: reads and writes on a closed adapter return it (compare with wraps()).
const Error& errClosed();
// Reported by adapters that hand over several segments at once and had to drop some.
const Error& errTooManySegments();

class Device {
 public:
  virtual ~Device() = default;
  virtual int batchSize() = 0;
  virtual Error close() = 0;
  // Closed when the adapter closes.
  virtual Channel<int>& events() = 0;
  virtual Result<int> mtu() = 0;
  virtual std::string name() = 0;
  // Reads packets into bufs[i] from `offset` on, storing their lengths in sizes[i].
  virtual Result<int> read(std::span<std::span<unsigned char>> bufs, std::span<size_t> sizes,
                           size_t offset) = 0;
  // Writes each bufs[i] from `offset` to its end as one packet.
  virtual Result<int> write(std::span<std::span<unsigned char>> bufs, size_t offset) = 0;
};

}  // namespace vx::engine::tun
