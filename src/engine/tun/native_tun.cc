/*
 * Wraps a platform adapter session as a tun Device that moves one packet per read and per write.
 * Read, write and luid register through enter() and leave(). close() blocks new calls, wakes a
 * sleeping reader and waits for running calls to finish before ending the session. RateJuggler
 * counts bytes in both directions so read() can poll briefly under heavy traffic.
 */
#include "engine/tun/native_tun.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "base/format.h"

namespace vx::engine::tun {
namespace {

int64_t monoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Read each time an adapter is created, so a change affects only adapters created afterwards.
std::mutex tunnelTypeMu;
std::string tunnelType = "WireGuard";

}  // namespace

const Error& errClosed() {
  static const Error e("file already closed");
  return e;
}

const Error& errTooManySegments() {
  static const Error e("too many segments");
  return e;
}

void setWintunTunnelType(std::string type) {
  std::lock_guard lk(tunnelTypeMu);
  tunnelType = std::move(type);
}

std::string wintunTunnelType() {
  std::lock_guard lk(tunnelTypeMu);
  return tunnelType;
}

// Once the window is at least 500 ms old, the caller that wins changing_ publishes bytes per
// second and opens a new window; other callers return. Example: 60000000 bytes after 600 ms gives
// 60000000 * 1e9 / 600000000 = 100000000.
void RateJuggler::update(uint64_t packetLen, int64_t now) {
  uint64_t total = nextByteCount_.fetch_add(packetLen) + packetLen;
  int64_t start = nextStartTime_.load();
  int64_t elapsed = now - start;
  if (elapsed < NativeTun::kRateWindowNanos) return;
  uint32_t expected = 0;
  if (!changing_.compare_exchange_strong(expected, 1)) return;
  // The 128-bit product keeps total * 1e9 from overflowing 64 bits.
  current_.store(elapsed > 0 ? static_cast<uint64_t>(static_cast<unsigned __int128>(total) *
                                                     1000000000 / elapsed)
                             : 0);
  nextStartTime_.store(now);
  nextByteCount_.store(0);
  changing_.store(0);
}

Result<std::unique_ptr<NativeTun>> createTUNWithRequestedGUID(const std::string& name,
                                                              const std::string& guid, int mtu) {
  return createTUNFromAdapter(platform::createAdapter(name, wintunTunnelType(), guid), name, mtu);
}

Result<std::unique_ptr<NativeTun>> createTUNFromAdapter(
    Result<std::unique_ptr<platform::Adapter>> created, const std::string& name, int mtu) {
  if (!created.ok()) return errorf("Error creating interface: %w", created.error());
  std::unique_ptr<NativeTun> t(new NativeTun());
  t->wt_ = std::move(created.value());
  t->name_ = name;
  // A non-positive mtu selects kDefaultMTU.
  t->forcedMTU_.store(mtu > 0 ? mtu : NativeTun::kDefaultMTU);
  auto session = t->wt_->startSession(NativeTun::kRingCapacity);
  // On failure, the adapter is released and the object is marked closed, so destroying it only
  // repeats a close with nothing left to end.
  if (!session.ok()) {
    t->wt_->close();
    t->wt_.reset();
    t->events_.close();
    t->close_.store(true);
    return errorf("Error starting session: %w", session.error());
  }
  t->session_ = std::move(session.value());
  return t;
}

NativeTun::~NativeTun() { close(); }

// The check and the increment share runningMu_ with close(), so once the flag is set no call can
// slip in past close()'s wait.
bool NativeTun::enter() {
  std::lock_guard lk(runningMu_);
  if (close_.load()) return false;
  ++running_;
  return true;
}

void NativeTun::leave() {
  std::lock_guard lk(runningMu_);
  if (--running_ == 0) runningCv_.notify_all();
}

Error NativeTun::close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard lk(runningMu_);
      close_.store(true);
    }
    // Wakes a reader blocked in waitReadable() so it can see close_, leave, and let running_ reach
    // zero.
    if (session_) session_->signalReadWait();
    {
      std::unique_lock lk(runningMu_);
      runningCv_.wait(lk, [&] { return running_ == 0; });
    }
    if (session_) session_->end();
    if (wt_) wt_->close();
    events_.close();
  });
  return {};
}

Result<int> NativeTun::read(std::span<std::span<unsigned char>> bufs, std::span<size_t> sizes,
                            size_t offset) {
  if (!enter()) return errClosed();
  struct Leave {
    NativeTun* t;
    ~Leave() { t->leave(); }
  } guard{this};
  // Only bufs[0] is filled; an offset past its end leaves an empty span.
  auto out = bufs[0].subspan(std::min(offset, bufs[0].size()));
  while (!close_.load()) {
    int64_t start = monoNanos();
    // Spinning needs a rate of at least kSpinRateThreshold whose window began at most 1 s ago, so
    // a stale high rate is ignored.
    bool shouldSpin =
        rate_.current() >= kSpinRateThreshold && start - rate_.windowStart() <= kRateFreshNanos;
    for (;;) {
      if (close_.load()) return errClosed();
      auto r = session_->receivePacket(out);
      switch (r.status) {
        case platform::AdapterStatus::ok:
          sizes[0] = r.size;
          rate_.update(r.size, monoNanos());
          return 1;
        case platform::AdapterStatus::noMoreItems:
          // Yields for strictly under kSpinNanos after start, then sleeps on the read-wait event.
          if (shouldSpin && monoNanos() - start <= kSpinNanos - 1) {
            std::this_thread::yield();
            continue;
          }
          break;
        case platform::AdapterStatus::endOfSession:
          return errClosed();
        case platform::AdapterStatus::ringCorrupt:
          return Error("Send ring corrupt");
        default:
          return errorf("Read failed: %w", r.error);
      }
      break;
    }
    session_->waitReadable();
  }
  return errClosed();
}

Result<int> NativeTun::write(std::span<std::span<unsigned char>> bufs, size_t offset) {
  if (!enter()) return errClosed();
  struct Leave {
    NativeTun* t;
    ~Leave() { t->leave(); }
  } guard{this};
  for (auto& buf : bufs) {
    auto packet = buf.subspan(std::min(offset, buf.size()));
    rate_.update(packet.size(), monoNanos());
    auto r = session_->sendPacket(packet);
    switch (r.status) {
      case platform::AdapterStatus::ok:
        break;
      case platform::AdapterStatus::endOfSession:
        return errClosed();
      case platform::AdapterStatus::ringFull:
        break;  // the system is not keeping up: this packet is lost, the rest still go
      default:
        return errorf("Write failed: %w", r.error);
    }
  }
  // Counts every buffer, including any lost to a full ring.
  return static_cast<int>(bufs.size());
}

void NativeTun::forceMTU(int mtu) {
  if (close_.load()) return;
  // Only an actual change sends EventMTUUpdate.
  int old = forcedMTU_.exchange(mtu);
  if (old != mtu) events_.send(EventMTUUpdate);
}

uint64_t NativeTun::luid() {
  if (!enter()) return 0;
  uint64_t v = wt_->luid();
  leave();
  return v;
}

Result<uint64_t> NativeTun::runningVersion() {
  // The Linux TUN driver has no separate version; the kernel's module is always current.
  return uint64_t{0};
}

}  // namespace vx::engine::tun
