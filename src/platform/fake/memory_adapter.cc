/*
 * Backs an adapter with two in-memory packet queues guarded by one mutex. toEngine_ holds packets
 * a test injects for the engine to receive, and fromEngine_ holds packets the engine sends for the
 * test to take. Two condition variables split the waiters: readable_ wakes waitReadable on inject,
 * signal or end, and written_ wakes takeWritten on send. The adapter and each session it starts
 * hold the same host through shared_ptr, so all of them share the queues and the ended flag.
 */
#include "platform/fake/memory_adapter.h"

#include <algorithm>
#include <cstring>

namespace vx::platform::fake {

void MemoryAdapterHost::inject(Bytes packet) {
  std::lock_guard lk(mu_);
  toEngine_.push_back(std::move(packet));
  readable_.notify_all();
}

std::optional<Bytes> MemoryAdapterHost::takeWritten(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate form returns false only when the timeout passes with nothing written, which
  // gives nullopt.
  if (!written_.wait_for(lk, timeout, [&] { return !fromEngine_.empty(); })) return std::nullopt;
  Bytes p = std::move(fromEngine_.front());
  fromEngine_.pop_front();
  return p;
}

size_t MemoryAdapterHost::writtenCount() const {
  std::lock_guard lk(mu_);
  return fromEngine_.size();
}

size_t MemoryAdapterHost::pendingCount() const {
  std::lock_guard lk(mu_);
  return toEngine_.size();
}

void MemoryAdapterHost::setSendRingFull(bool full) {
  std::lock_guard lk(mu_);
  ringFull_ = full;
}

bool MemoryAdapterHost::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

bool MemoryAdapterHost::sessionEnded() const {
  std::lock_guard lk(mu_);
  return ended_;
}

AdapterReceive MemoryAdapterHost::receive(std::span<unsigned char> out) {
  std::lock_guard lk(mu_);
  // Ending is checked before the queue, so injected packets still pending are not handed out once
  // the session has ended.
  if (ended_) return {AdapterStatus::endOfSession, 0, {}};
  if (toEngine_.empty()) return {AdapterStatus::noMoreItems, 0, {}};
  Bytes p = std::move(toEngine_.front());
  toEngine_.pop_front();
  // A packet longer than out is cut to fit, and the rest is lost because the packet has already
  // been popped.
  size_t n = std::min(p.size(), out.size());
  if (n) std::memcpy(out.data(), p.data(), n);
  return {AdapterStatus::ok, n, {}};
}

AdapterSend MemoryAdapterHost::send(std::span<const unsigned char> packet) {
  std::lock_guard lk(mu_);
  if (ended_) return {AdapterStatus::endOfSession, {}};
  // A packet sent while the ring is marked full is dropped, not queued for later.
  if (ringFull_) return {AdapterStatus::ringFull, {}};
  fromEngine_.emplace_back(packet.begin(), packet.end());
  written_.notify_all();
  return {};
}

void MemoryAdapterHost::waitReadable() {
  std::unique_lock lk(mu_);
  readable_.wait(lk, [&] { return signalled_ || ended_ || !toEngine_.empty(); });
  // Clearing the flag on every wake makes the signal auto-reset, even when a packet caused the
  // wake.
  signalled_ = false;
}

void MemoryAdapterHost::signal() {
  std::lock_guard lk(mu_);
  signalled_ = true;
  readable_.notify_all();
}

void MemoryAdapterHost::endSession() {
  std::lock_guard lk(mu_);
  ended_ = true;
  readable_.notify_all();
}

void MemoryAdapterHost::markClosed() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

namespace {

class MemorySession : public AdapterSession {
 public:
  explicit MemorySession(std::shared_ptr<MemoryAdapterHost> h) : host_(std::move(h)) {}
  AdapterReceive receivePacket(std::span<unsigned char> out) override {
    return host_->receive(out);
  }
  AdapterSend sendPacket(std::span<const unsigned char> p) override { return host_->send(p); }
  void waitReadable() override { host_->waitReadable(); }
  void signalReadWait() override { host_->signal(); }
  void end() override { host_->endSession(); }

 private:
  std::shared_ptr<MemoryAdapterHost> host_;
};

class MemoryAdapter : public Adapter {
 public:
  MemoryAdapter(std::shared_ptr<MemoryAdapterHost> h, std::string name, uint64_t luid)
      : host_(std::move(h)), name_(std::move(name)), luid_(luid) {}
  // The ring capacity is ignored; each call makes a new session over the shared host.
  Result<std::unique_ptr<AdapterSession>> startSession(uint32_t) override {
    return std::unique_ptr<AdapterSession>(new MemorySession(host_));
  }
  uint64_t luid() const override { return luid_; }
  std::string name() const override { return name_; }
  void close() override { host_->markClosed(); }

 private:
  std::shared_ptr<MemoryAdapterHost> host_;
  std::string name_;
  uint64_t luid_;
};

}  // namespace

std::unique_ptr<Adapter> makeMemoryAdapter(std::shared_ptr<MemoryAdapterHost> host,
                                           std::string name, uint64_t luid) {
  return std::make_unique<MemoryAdapter>(std::move(host), std::move(name), luid);
}

}  // namespace vx::platform::fake
