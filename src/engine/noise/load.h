#pragma once
// Load detection and the admission of received handshake messages.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/noise/cookie.h"
#include "engine/ratelimiter/ratelimiter.h"
#include "engine/tai64n/clock.h"

namespace vx::engine {

inline constexpr size_t kHandshakeQueueCapacity = 1024;
inline constexpr size_t kUnderLoadQueueLength = kHandshakeQueueCapacity / 8;

// The device's `underLoadUntil`.
class LoadDetector {
 public:
  // Under load while the queue holds 128 or more, and for one second after.
  bool isUnderLoad(size_t handshakeQueueLength, WallTime now);

 private:
  std::atomic<int64_t> underLoadUntilNs_{0};
};

enum class Admission {
  kAccept,
  kBadMac1,     // "Received packet with invalid mac1"
  kSendCookie,  // under load without a valid MAC2: answer with a cookie reply, drop
  kRateLimited, // dropped silently
};

// The checks a handshake worker runs on an initiation or response before any X25519 work.
// `sourceBytes` is the endpoint's address form that cookies are bound to, `sourceIp` the bare IP
// address the rate limiter counts. `underLoad` is ignored when cookies are disabled.
Admission admitHandshakeMessage(const CookieChecker& checker, Ratelimiter& limiter,
                                std::span<const uint8_t> message,
                                std::span<const uint8_t> sourceBytes,
                                std::span<const uint8_t> sourceIp, bool underLoad,
                                bool disableCookies);

}  // namespace vx::engine
