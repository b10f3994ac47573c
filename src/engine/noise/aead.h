#pragma once
// The AEADs of the protocol. `TransportAead` is the one hot-path cipher the data path calls; it
// is stateless after construction, so any number of workers may seal or open with it at once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vx::engine {

inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kXNonceSize = 24;

// ChaCha20-Poly1305 (IETF) keyed for one direction of a session. The nonce is four zero bytes
// followed by the little-endian counter. Backed by OpenSSL EVP with one cipher context per thread
// (about twice as fast as libsodium on full-size packets, up to a fifth slower on the smallest;
// see bench/engine_core).
class TransportAead {
 public:
  TransportAead() = default;
  explicit TransportAead(std::span<const uint8_t, 32> key);
  ~TransportAead();
  TransportAead(const TransportAead&) = delete;
  TransportAead& operator=(const TransportAead&) = delete;

  void setKey(std::span<const uint8_t, 32> key);
  // Writes plain.size() + 16 bytes to `out`; `out` may equal plain.data() (in place). Returns
  // that length, or 0 when the cipher fails (nothing may be sent then).
  size_t seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out) const;
  // Opens `sealed` (at least 16 bytes) into `out` (may equal sealed.data()); returns the plain
  // length, or nothing when the tag does not verify.
  std::optional<size_t> open(uint64_t counter, std::span<const uint8_t> sealed, uint8_t* out) const;

 private:
  std::array<uint8_t, 32> key_{};
};

// Handshake seals: ChaCha20-Poly1305 with an all-zero nonce.
void sealZeroNonce(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                   std::span<const uint8_t> ad, uint8_t* out);
bool openZeroNonce(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                   std::span<const uint8_t> ad, uint8_t* out);

// Cookie replies: XChaCha20-Poly1305.
void xSeal(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> plain, std::span<const uint8_t> ad, uint8_t* out);
bool xOpen(std::span<const uint8_t, 32> key, std::span<const uint8_t, kXNonceSize> nonce,
           std::span<const uint8_t> sealed, std::span<const uint8_t> ad, uint8_t* out);

// Makes sure libsodium is initialised; cheap after the first call.
void ensureSodium();

}  // namespace vx::engine
