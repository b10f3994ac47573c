#pragma once
// A layer-3 virtual adapter in the shape of the Wintun driver: an adapter created with a name,
// tunnel type and requested GUID, a packet session on it with receive and send, a read-wait
// event that a reader blocks on when nothing is waiting, and the adapter's LUID. The engine's
// adapter object is written against this interface only; each backend maps it onto its OS.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace vx::platform {

// The outcomes the driver reports for packet operations; they mirror the Windows errors the
// engine tells apart (ERROR_NO_MORE_ITEMS, ERROR_HANDLE_EOF, ERROR_INVALID_DATA,
// ERROR_BUFFER_OVERFLOW).
enum class AdapterStatus {
  ok,
  noMoreItems,   // nothing waiting to be read
  endOfSession,  // the session is ending
  ringCorrupt,   // the receive ring is unusable
  ringFull,      // no room to queue a packet to the system
  failed,        // anything else; see the error
};

struct AdapterReceive {
  AdapterStatus status = AdapterStatus::ok;
  size_t size = 0;  // bytes copied into the caller's buffer (the packet, cut to fit)
  Error error;      // set with status failed
};

struct AdapterSend {
  AdapterStatus status = AdapterStatus::ok;
  Error error;
};

class AdapterSession {
 public:
  virtual ~AdapterSession() = default;
  // Takes one waiting packet, copying as much of it as fits into `out`; the packet's ring
  // space is released at once.
  virtual AdapterReceive receivePacket(std::span<unsigned char> out) = 0;
  // Queues one packet to the system.
  virtual AdapterSend sendPacket(std::span<const unsigned char> packet) = 0;
  // Blocks until packets may be waiting or the read-wait event was signalled.
  virtual void waitReadable() = 0;
  // Signals the read-wait event, waking a reader blocked in waitReadable().
  virtual void signalReadWait() = 0;
  // Ends the session: later receives and sends report endOfSession.
  virtual void end() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual Result<std::unique_ptr<AdapterSession>> startSession(uint32_t ringCapacity) = 0;
  virtual uint64_t luid() const = 0;
  virtual std::string name() const = 0;
  // Removes the adapter. The session must have ended.
  virtual void close() = 0;
};

// The OS backend: creates the adapter `name` (`tunnelType` and `guid` are recorded where the
// OS has no such notion).
Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name,
                                               const std::string& tunnelType,
                                               const std::string& guid);

}  // namespace vx::platform
