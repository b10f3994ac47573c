#pragma once
// The engine's adapter over a Wintun-shaped session: one packet per read, with a short spin
// before sleeping on the read-wait event when traffic is heavy.

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/tun/device.h"
#include "platform/adapter.h"

namespace vx::engine::tun {

// The process-wide tunnel type passed when an adapter is created ("WireGuard" until changed).
void setWintunTunnelType(std::string type);
std::string wintunTunnelType();

// Measures the adapter's receive-plus-send rate over 500 ms windows, without locks.
class RateJuggler {
 public:
  void update(uint64_t packetLen, int64_t nowNanos);
  uint64_t current() const { return current_.load(std::memory_order_relaxed); }
  int64_t windowStart() const { return nextStartTime_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> current_{0};
  std::atomic<uint64_t> nextByteCount_{0};
  std::atomic<int64_t> nextStartTime_{0};
  std::atomic<uint32_t> changing_{0};
};

class NativeTun : public Device {
 public:
  static constexpr uint32_t kRingCapacity = 0x800000;
  static constexpr int kDefaultMTU = 1420;
  static constexpr uint64_t kSpinRateThreshold = 100000000;
  static constexpr int64_t kRateWindowNanos = 500000000;
  static constexpr int64_t kRateFreshNanos = 1000000000;
  static constexpr int64_t kSpinNanos = 12500;

  ~NativeTun() override;

  int batchSize() override { return 1; }
  Error close() override;
  Channel<int>& events() override { return events_; }
  Result<int> mtu() override { return forcedMTU_.load(); }
  std::string name() override { return name_; }
  Result<int> read(std::span<std::span<unsigned char>> bufs, std::span<size_t> sizes,
                   size_t offset) override;
  Result<int> write(std::span<std::span<unsigned char>> bufs, size_t offset) override;

  void forceMTU(int mtu);
  uint64_t luid();
  Result<uint64_t> runningVersion();

 private:
  friend Result<std::unique_ptr<NativeTun>> createTUNFromAdapter(
      Result<std::unique_ptr<platform::Adapter>>, const std::string&, int);
  NativeTun() = default;

  // Counts a Read/Write/LUID call as running; Close waits for the count to drop to zero.
  bool enter();
  void leave();

  std::unique_ptr<platform::Adapter> wt_;
  std::string name_;
  RateJuggler rate_;
  std::unique_ptr<platform::AdapterSession> session_;
  Channel<int> events_{10};
  std::mutex runningMu_;
  std::condition_variable runningCv_;
  int running_ = 0;
  std::once_flag closeOnce_;
  std::atomic<bool> close_{false};
  std::atomic<int> forcedMTU_{kDefaultMTU};
};

// Creates the adapter `name` with the requested GUID through the OS backend.
Result<std::unique_ptr<NativeTun>> createTUNWithRequestedGUID(const std::string& name,
                                                              const std::string& guid, int mtu);
// The same over an adapter created elsewhere (an in-memory adapter in tests); a creation
// error is reported as the OS backend's would be.
Result<std::unique_ptr<NativeTun>> createTUNFromAdapter(
    Result<std::unique_ptr<platform::Adapter>> created, const std::string& name, int mtu);

}  // namespace vx::engine::tun
