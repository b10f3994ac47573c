#pragma once
// MAC1/MAC2 and cookie replies. The checker (one per device) verifies MACs and answers with
// cookies under load; the generator (one per peer) adds MACs and stores received cookies.

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "engine/noise/kdf.h"
#include "engine/noise/keys.h"
#include "engine/tai64n/clock.h"
#include "engine/wire/messages.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

inline constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

class CookieChecker {
 public:
  explicit CookieChecker(const Clock& clock = systemClock(), RandomSource& rnd = systemRandom())
      : clock_(clock), random_(rnd) {}
  void init(const NoisePublicKey& publicKey);
  bool checkMac1(std::span<const uint8_t> message) const;
  bool checkMac2(std::span<const uint8_t> message, std::span<const uint8_t> source) const;
  // `source` is the sender's address bytes; `type` is the header value to write.
  Result<MessageCookieReply> createReply(std::span<const uint8_t> message, uint32_t receiver,
                                         std::span<const uint8_t> source, uint32_t type);

 private:
  const Clock& clock_;
  RandomSource& random_;
  mutable std::shared_mutex mutex_;
  Hash32 mac1Key_{};
  Hash32 mac2Secret_{};
  WallTime mac2SecretSet_{};
  Hash32 mac2EncryptionKey_{};
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const Clock& clock = systemClock()) : clock_(clock) {}
  void init(const NoisePublicKey& peerPublicKey);
  // Writes MAC1 and (with a fresh cookie) MAC2 into the last 32 bytes of the message.
  void addMacs(std::span<uint8_t> message);
  bool consumeReply(const MessageCookieReply& reply);

 private:
  const Clock& clock_;
  std::shared_mutex mutex_;
  Hash32 mac1Key_{};
  Mac16 cookie_{};
  WallTime cookieSet_{};
  bool hasLastMac1_ = false;
  Mac16 lastMac1_{};
  Hash32 mac2EncryptionKey_{};
};

}  // namespace vx::engine
