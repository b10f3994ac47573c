/*
 * Provides the hashing primitives of the handshake: BLAKE2s-256, a 16-byte keyed BLAKE2s MAC, HMAC
 * over BLAKE2s, and a chained KDF built from that HMAC. The algorithms are fetched once per
 * process, and the digest and MAC contexts are kept one set per thread, so each call only
 * reinitialises a context. The initial chain key and hash are derived once, from the construction
 * and identifier strings. Every OpenSSL failure aborts, so callers never receive an error result.
 */
#include "engine/noise/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/noise/keys.h"

namespace vx::engine {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The algorithms are fetched once; a missing one means the OpenSSL build cannot run the protocol.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2sMac = nullptr;
  EVP_MAC* hmac = nullptr;
  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2sMac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!blake2s || !blake2sMac || !hmac) std::abort();
  }
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

// Contexts are reused per thread: allocating one per hash would dominate the handshake cost.
struct ThreadContexts {
  // These member initialisers run before the constructor body, which aborts if any allocation
  // failed.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(algorithms().blake2sMac);
  EVP_MAC_CTX* hmac = EVP_MAC_CTX_new(algorithms().hmac);
  ThreadContexts() {
    if (!md || !mac || !hmac) std::abort();
    // EVP_MAC_init below passes no parameters, so this 16-byte output size is the one each keyed
    // BLAKE2s call uses.
    size_t size = 16;
    OSSL_PARAM macParams[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                              OSSL_PARAM_construct_end()};
    char digest[] = "BLAKE2S-256";
    // HMAC needs its digest named. A length of 0 lets OpenSSL take the string's own length.
    OSSL_PARAM hmacParams[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mac, macParams) != 1 ||
        EVP_MAC_CTX_set_params(hmac, hmacParams) != 1) {
      std::abort();
    }
  }
  ~ThreadContexts() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_CTX_free(hmac);
  }
};

ThreadContexts& contexts() {
  thread_local ThreadContexts c;
  return c;
}

template <size_t N>
void runMac(EVP_MAC_CTX* ctx, std::span<const uint8_t> key,
            std::initializer_list<std::span<const uint8_t>> parts, std::array<uint8_t, N>& out) {
  size_t len = 0;
  // Initialising with the key restarts the MAC, so one context serves every call made on the
  // thread.
  if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) std::abort();
  for (auto p : parts) {
    if (EVP_MAC_update(ctx, p.data(), p.size()) != 1) std::abort();
  }
  // The produced length must equal N, and anything else aborts instead of returning a short
  // result.
  if (EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != N) std::abort();
}

struct Constants {
  Hash32 chainKey;
  Hash32 hash;
  Constants() {
    // The chain key is the hash of the construction string. The initial hash is that chain key
    // hashed together with the identifier string.
    chainKey = blake2s256({bytesOf(kConstruction)});
    hash = blake2s256({chainKey, bytesOf(kIdentifier)});
  }
};

const Constants& constants() {
  static const Constants c;
  return c;
}

}  // namespace

const std::span<const uint8_t> kNoiseConstruction = bytesOf(kConstruction);
const std::span<const uint8_t> kNoiseIdentifier = bytesOf(kIdentifier);

const Hash32& initialChainKey() { return constants().chainKey; }
const Hash32& initialHash() { return constants().hash; }

Hash32 blake2s256(std::initializer_list<std::span<const uint8_t>> parts) {
  EVP_MD_CTX* ctx = contexts().md;
  Hash32 out{};
  unsigned int len = 0;
  if (EVP_DigestInit_ex2(ctx, algorithms().blake2s, nullptr) != 1) std::abort();
  for (auto p : parts) {
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

Mac16 blake2sMac128(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Mac16 out{};
  runMac(contexts().mac, key, {data}, out);
  return out;
}

Hash32 hmacBlake2s(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) {
  Hash32 out{};
  runMac(contexts().hmac, key, parts, out);
  return out;
}

// Replaces h with BLAKE2s(h || data).
void mixHash(Hash32& h, std::span<const uint8_t> data) { h = blake2s256({h, data}); }

namespace {

void kdf(Hash32* t0, Hash32* t1, Hash32* t2, std::span<const uint8_t> key,
         std::span<const uint8_t> input) {
  static constexpr uint8_t one[] = {1}, two[] = {2}, three[] = {3};
  // prk = HMAC(key, input). Then t0 = HMAC(prk, 0x01), t1 = HMAC(prk, t0 || 0x02) and t2 =
  // HMAC(prk, t1 || 0x03).
  Hash32 prk = hmacBlake2s(key, {input});
  Hash32 a = hmacBlake2s(prk, {one});
  // Only the outputs asked for are computed: kdf1 makes two HMACs, kdf2 three and kdf3 four.
  if (t1 || t2) {
    Hash32 b = hmacBlake2s(prk, {a, two});
    // b stays in a local, so t2 is derived from it before t1 is stored.
    if (t2) *t2 = hmacBlake2s(prk, {b, three});
    if (t1) *t1 = b;
    secureZero(b);
  }
  *t0 = a;
  // Intermediates are wiped once the outputs have been copied out.
  secureZero(a);
  secureZero(prk);
}

}  // namespace

void kdf1(Hash32& t0, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  kdf(&t0, nullptr, nullptr, key, input);
}
void kdf2(Hash32& t0, Hash32& t1, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  kdf(&t0, &t1, nullptr, key, input);
}
void kdf3(Hash32& t0, Hash32& t1, Hash32& t2, std::span<const uint8_t> key,
          std::span<const uint8_t> input) {
  kdf(&t0, &t1, &t2, key, input);
}

}  // namespace vx::engine
