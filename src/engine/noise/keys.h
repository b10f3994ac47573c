#pragma once
// Curve25519 keys of the handshake. Comparisons run over all 32 bytes in constant time so that
// nothing about a secret leaks through timing.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::engine {

inline constexpr size_t kKeySize = 32;

// Shared behaviour of the three 32-byte key kinds.
template <class Tag>
struct Key32 {
  std::array<uint8_t, kKeySize> bytes{};

  bool equals(const Key32& other) const;  // constant time
  bool isZero() const;                    // constant time
  std::string hex() const;                // 64 lower-case hex digits
  uint8_t* data() { return bytes.data(); }
  const uint8_t* data() const { return bytes.data(); }
  std::span<const uint8_t, kKeySize> span() const { return bytes; }
  void zero();  // wipes the bytes so the optimiser cannot drop it
  // Exact 64 hex digits; anything else fails.
  static Result<Key32> fromHex(std::string_view hex);
};

struct PrivateKeyTag {};
struct PublicKeyTag {};
struct PresharedKeyTag {};
using NoisePrivateKey = Key32<PrivateKeyTag>;
using NoisePublicKey = Key32<PublicKeyTag>;
using NoisePresharedKey = Key32<PresharedKeyTag>;

// Clamps for Curve25519: first byte & 0xF8, last byte & 0x7F | 0x40.
void clampPrivateKey(NoisePrivateKey& key);
// Private key from configuration: clamped, except an all-zero key stays zero ("no key").
Result<NoisePrivateKey> privateKeyFromMaybeZeroHex(std::string_view hex);
// 32 secure random bytes, clamped.
Result<NoisePrivateKey> newPrivateKey();
NoisePublicKey publicKeyOf(const NoisePrivateKey& key);
// X25519; an all-zero result fails with "invalid public key".
Result<std::array<uint8_t, kKeySize>> sharedSecret(const NoisePrivateKey& sk, const NoisePublicKey& pk);

// The text of the error above, for callers that compare.
inline constexpr std::string_view kInvalidPublicKey = "invalid public key";

// Constant-time comparison of equally long byte strings.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Wipes memory in a way the optimiser keeps.
void secureZero(std::span<uint8_t> bytes);

}  // namespace vx::engine
