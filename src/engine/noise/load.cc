/*
 * Decides whether the device is under handshake load and, from that, which checks an incoming
 * handshake message must pass before any key agreement.
 */
#include "engine/noise/load.h"

namespace vx::engine {
namespace {

int64_t unixNs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

bool LoadDetector::isUnderLoad(size_t handshakeQueueLength, WallTime now) {
  if (handshakeQueueLength >= kUnderLoadQueueLength) {
    // Each call at or above 128 queued messages (1024 / 8) moves the deadline to one second after
    // now, so load lingers after the queue drains.
    underLoadUntilNs_.store(unixNs(now + std::chrono::seconds(1)), std::memory_order_relaxed);
    return true;
  }
  return unixNs(now) < underLoadUntilNs_.load(std::memory_order_relaxed);
}

Admission admitHandshakeMessage(const CookieChecker& checker, Ratelimiter& limiter,
                                std::span<const uint8_t> message,
                                std::span<const uint8_t> sourceBytes,
                                std::span<const uint8_t> sourceIp, bool underLoad,
                                bool disableCookies) {
  if (!checker.checkMac1(message)) return Admission::kBadMac1;
  // MAC1 is checked on every message; MAC2 and the rate limit apply only under load with cookies
  // enabled, MAC2 first.
  if (disableCookies || !underLoad) return Admission::kAccept;
  if (!checker.checkMac2(message, sourceBytes)) return Admission::kSendCookie;
  if (!limiter.allow(sourceIp)) return Admission::kRateLimited;
  return Admission::kAccept;
}

}  // namespace vx::engine
