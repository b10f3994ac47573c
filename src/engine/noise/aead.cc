#include "engine/noise/aead.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vx::engine {
namespace {

void counterNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

TransportAead::TransportAead(std::span<const uint8_t, 32> key) { setKey(key); }

TransportAead::~TransportAead() { sodium_memzero(key_.data(), key_.size()); }

void TransportAead::setKey(std::span<const uint8_t, 32> key) {
  ensureSodium();
  std::memcpy(key_.data(), key.data(), key_.size());
}

size_t TransportAead::seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out) const {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), nullptr, 0,
                                            nullptr, nonce, key_.data());
  return static_cast<size_t>(len);
}

std::optional<size_t> TransportAead::open(uint64_t counter, std::span<const uint8_t> sealed,
                                          uint8_t* out) const {
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                nullptr, 0, nonce, key_.data()) != 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(len);
}

void sealZeroNonce(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                   std::span<const uint8_t> ad, uint8_t* out) {
  ensureSodium();
  static const uint8_t zero[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, zero, key.data());
}

bool openZeroNonce(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                   std::span<const uint8_t> ad, uint8_t* out) {
  ensureSodium();
  static const uint8_t zero[12] = {};
  if (sealed.size() < kAeadTagSize) return false;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), zero,
                                                   key.data()) == 0;
}

void xSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out) {
  ensureSodium();
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                             ad.size(), nullptr, nonce.data(), key.data());
}

bool xOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out) {
  ensureSodium();
  if (sealed.size() < kAeadTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                    sealed.size(), ad.data(), ad.size(),
                                                    nonce.data(), key.data()) == 0;
}

}  // namespace vx::engine
