/*
 * Wraps libsodium for Curve25519 keys: constant-time comparison and zero tests, wiping, hex
 * parsing, clamping, generation, public key derivation and X25519 agreement. Key32 members are
 * defined here and instantiated only for the three key kinds below. Temporary buffers that held a
 * secret are wiped before they go out of use.
 */
#include "engine/noise/keys.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/random.h"
#include "engine/noise/aead.h"

namespace vx::engine {

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Length is not treated as secret, so a mismatch returns at once; only the contents are compared
  // in constant time.
  if (a.size() != b.size()) return false;
  ensureSodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secureZero(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

template <class Tag>
bool Key32<Tag>::equals(const Key32& other) const {
  return constantTimeEqual(bytes, other.bytes);
}

template <class Tag>
bool Key32<Tag>::isZero() const {
  ensureSodium();
  return sodium_is_zero(bytes.data(), bytes.size()) == 1;
}

template <class Tag>
std::string Key32<Tag>::hex() const {
  return hexEncode(bytes);
}

template <class Tag>
void Key32<Tag>::zero() {
  secureZero(bytes);
}

template <class Tag>
Result<Key32<Tag>> Key32<Tag>::fromHex(std::string_view hex) {
  auto decoded = hexDecode(hex);
  if (!decoded.ok()) return decoded.error();
  if (decoded->size() != kKeySize) return Error("hex string does not fit the slice");
  Key32 k;
  std::copy(decoded->begin(), decoded->end(), k.bytes.begin());
  // The decoded buffer held the key as well, so it is wiped before it is freed.
  secureZero(*decoded);
  return k;
}

template struct Key32<PrivateKeyTag>;
template struct Key32<PublicKeyTag>;
template struct Key32<PresharedKeyTag>;

void clampPrivateKey(NoisePrivateKey& key) {
  // Clears the three low bits of byte 0 and the top bit of byte 31, then sets bit 6 of byte 31;
  // for example 0xFF and 0xFF become 0xF8 and 0x7F.
  key.bytes[0] &= 248;
  key.bytes[31] = (key.bytes[31] & 127) | 64;
}

Result<NoisePrivateKey> privateKeyFromMaybeZeroHex(std::string_view hex) {
  auto key = NoisePrivateKey::fromHex(hex);
  if (!key.ok()) return key.error();
  if (!key->isZero()) clampPrivateKey(*key);
  return key;
}

Result<NoisePrivateKey> newPrivateKey() {
  NoisePrivateKey k;
  if (Error err = secureRandom(k.bytes)) return err;
  clampPrivateKey(k);
  return k;
}

NoisePublicKey publicKeyOf(const NoisePrivateKey& key) {
  ensureSodium();
  NoisePublicKey pk;
  crypto_scalarmult_curve25519_base(pk.data(), key.data());
  return pk;
}

Result<std::array<uint8_t, kKeySize>> sharedSecret(const NoisePrivateKey& sk, const NoisePublicKey& pk) {
  ensureSodium();
  std::array<uint8_t, kKeySize> out{};
  // libsodium refuses an all-zero result (low-order points) with -1.
  if (crypto_scalarmult_curve25519(out.data(), sk.data(), pk.data()) != 0 ||
      sodium_is_zero(out.data(), out.size())) {
    return Error(std::string(kInvalidPublicKey));
  }
  return out;
}

}  // namespace vx::engine
