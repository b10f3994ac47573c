#pragma once
// An adapter that lives in memory: tests put packets in as if the system had routed them into
// the adapter, and take out what the engine wrote. The host object outlives the adapter, so a
// test keeps it while the engine owns the adapter.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "platform/adapter.h"

namespace vx::platform::fake {

class MemoryAdapterHost {
 public:
  // A packet for the engine to read.
  void inject(Bytes packet);
  // The next packet the engine wrote, waiting at most `timeout`.
  std::optional<Bytes> takeWritten(std::chrono::milliseconds timeout);
  size_t writtenCount() const;
  // Injected packets the engine has not read yet.
  size_t pendingCount() const;
  // While set, sends report a full ring.
  void setSendRingFull(bool full);
  bool closed() const;
  bool sessionEnded() const;

  // The adapter side.
  AdapterReceive receive(std::span<unsigned char> out);
  AdapterSend send(std::span<const unsigned char> packet);
  void waitReadable();
  void signal();
  void endSession();
  void markClosed();

 private:
  mutable std::mutex mu_;
  std::condition_variable readable_, written_;
  std::deque<Bytes> toEngine_, fromEngine_;
  bool signalled_ = false;
  bool ended_ = false;
  bool closed_ = false;
  bool ringFull_ = false;
};

std::unique_ptr<Adapter> makeMemoryAdapter(std::shared_ptr<MemoryAdapterHost> host,
                                           std::string name, uint64_t luid);

}  // namespace vx::platform::fake
