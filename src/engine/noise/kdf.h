#pragma once
// The symmetric primitives of the handshake: BLAKE2s hashing and MACs, HMAC-BLAKE2s and the
// HKDF-style KDF1/2/3, all through OpenSSL 3 EVP.

#include <array>
#include <cstdint>
#include <span>

namespace vx::engine {

using Hash32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;

// "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
extern const std::span<const uint8_t> kNoiseConstruction;
// The protocol identifier mixed into the initial hash.
extern const std::span<const uint8_t> kNoiseIdentifier;
// BLAKE2s-256 of the construction string.
const Hash32& initialChainKey();
// BLAKE2s-256(initial chain key || identifier).
const Hash32& initialHash();

// BLAKE2s-256 over the concatenation of the parts.
Hash32 blake2s256(std::initializer_list<std::span<const uint8_t>> parts);
// Keyed BLAKE2s with a 16-byte output (MAC1, MAC2, cookies). Key length 1..32.
Mac16 blake2sMac128(std::span<const uint8_t> key, std::span<const uint8_t> data);
// HMAC-BLAKE2s-256 over the concatenation of the parts.
Hash32 hmacBlake2s(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts);

// h = BLAKE2s-256(h || data)
void mixHash(Hash32& h, std::span<const uint8_t> data);

// prk = HMAC(key, input); t0 = HMAC(prk, 1); t1 = HMAC(prk, t0||2); t2 = HMAC(prk, t1||3).
void kdf1(Hash32& t0, std::span<const uint8_t> key, std::span<const uint8_t> input);
void kdf2(Hash32& t0, Hash32& t1, std::span<const uint8_t> key, std::span<const uint8_t> input);
void kdf3(Hash32& t0, Hash32& t1, Hash32& t2, std::span<const uint8_t> key,
          std::span<const uint8_t> input);

}  // namespace vx::engine
