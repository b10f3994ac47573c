#pragma once
// Header protection: a ChaCha20 keystream (RFC 8439: 32-byte key, 12-byte nonce, counter 0, no
// authentication) hides the fixed fields of every datagram. The nonce is the datagram's first 12
// bytes, which lie inside its random prefix.

#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/error.h"

namespace vx::engine {

using HeaderKey = std::array<uint8_t, 32>;
inline constexpr size_t kHeaderNonceSize = 12;
inline constexpr uint32_t kMinPrefixWithHeaderProtection = 12;

// A keystream positioned at byte 0 that advances as it is used.
class HeaderCipher {
 public:
  HeaderCipher(const HeaderKey& key, std::span<const uint8_t, kHeaderNonceSize> nonce);
  ~HeaderCipher();
  // XORs the next data.size() keystream bytes into data.
  void apply(std::span<uint8_t> data);
  // The next four keystream bytes.
  std::array<uint8_t, 4> take4();

 private:
  HeaderKey key_;
  std::array<uint8_t, kHeaderNonceSize> nonce_;
  uint64_t position_ = 0;
};

// The device's key under its read/write lock; all zero means off.
class HeaderProtection {
 public:
  void setKey(const HeaderKey& key);
  HeaderKey key() const;
  bool enabled() const;
  // A cipher for this datagram, nothing when off, an error when the datagram cannot hold a nonce.
  Result<std::optional<HeaderCipher>> cipher(std::span<const uint8_t> datagram) const;

 private:
  mutable std::shared_mutex mutex_;
  HeaderKey key_{};
};

// XORs keystream bytes 0.. over datagram[offset, offset + length). Protecting and unprotecting
// are the same operation. Nothing happens when the protection is off.
Error applyHeaderProtection(const HeaderProtection& hp, std::span<uint8_t> datagram, size_t offset,
                            size_t length);

}  // namespace vx::engine
