/*
 * Implements the engine's ChaCha20-Poly1305 AEADs. The transport cipher seals and opens data
 * packets through OpenSSL EVP contexts, one pair per thread, while the handshake and cookie seals
 * call libsodium directly. TransportAead keeps only its 32-byte key: each seal or open builds a
 * 12-byte nonce from the packet counter and loads key and nonce into the calling thread's context,
 * so one object can serve many threads at once. ensureSodium runs before any libsodium call, both
 * in setKey and in every libsodium wrapper here. Setup failures abort the process, while
 * per-packet failures come back as 0, nullopt or false.
 */
#include "engine/noise/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace vx::engine {
namespace {

// Four zero bytes, then the counter with its least significant byte first. For example, counter
// 0x0102 gives nonce bytes 4..11 = 02 01 00 00 00 00 00 00.
void counterNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

// Contexts cannot be shared between threads; key and nonce are loaded per packet, which costs
// no more than loading the nonce alone.
struct ThreadCipher {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  ThreadCipher() {
    // A function-local static, so it is fetched once per process and every thread's contexts share
    // it. An OpenSSL without the algorithm aborts on first use.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!cipher) std::abort();
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    // Both contexts are set up with the cipher alone. Key and nonce stay null here and are
    // supplied on each seal or open.
    if (!seal || !open || EVP_EncryptInit_ex2(seal, cipher, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open, cipher, nullptr, nullptr, nullptr) != 1) {
      std::abort();
    }
  }
  ~ThreadCipher() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

// thread_local gives each thread its own pair, created on first use and freed by the destructor
// when the thread ends.
ThreadCipher& threadCipher() {
  thread_local ThreadCipher c;
  return c;
}

}  // namespace

void ensureSodium() {
  // sodium_init runs once under the static-initialisation guard. A negative result makes this and
  // every later call abort.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

TransportAead::TransportAead(std::span<const uint8_t, 32> key) { setKey(key); }

// Wipes the key when the object is destroyed, so it does not stay in released memory.
TransportAead::~TransportAead() { sodium_memzero(key_.data(), key_.size()); }

// Only copies the key, so calling it again rekeys the object.
void TransportAead::setKey(std::span<const uint8_t, 32> key) {
  ensureSodium();
  std::memcpy(key_.data(), key.data(), key_.size());
}

size_t TransportAead::seal(uint64_t counter, std::span<const uint8_t> plain, uint8_t* out) const {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  // Passing a null cipher in the Init call below keeps the one from the constructor and replaces
  // only key and nonce.
  EVP_CIPHER_CTX* ctx = threadCipher().seal;
  int len = 0, fin = 0;
  // The chain stops at the first failing call. No associated data is fed, so the tag covers the
  // ciphertext alone and is written right after it: a 100-byte packet yields 116 bytes.
  if (EVP_EncryptInit_ex2(ctx, nullptr, key_.data(), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out, &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + plain.size()) != 1) {
    // 0 is never a successful length, since even an empty plaintext yields 16 tag bytes.
    return 0;
  }
  return plain.size() + kAeadTagSize;
}

std::optional<size_t> TransportAead::open(uint64_t counter, std::span<const uint8_t> sealed,
                                          uint8_t* out) const {
  // Shorter input cannot hold a tag. Exactly 16 bytes opens to an empty plaintext.
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  const size_t plainLen = sealed.size() - kAeadTagSize;
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  // The tag is copied first: decrypting in place overwrites nothing after the ciphertext, but
  // the context must have it before the final check.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, sealed.data() + plainLen, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = threadCipher().open;
  int len = 0, fin = 0;
  // The tag has to be set before DecryptFinal, because that is the call that verifies it.
  if (EVP_DecryptInit_ex2(ctx, nullptr, key_.data(), nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(plainLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, out + len, &fin) != 1) {
    // Leave no unauthenticated plaintext behind.
    sodium_memzero(out, plainLen);
    return std::nullopt;
  }
  return plainLen;
}

void sealZeroNonce(std::span<const uint8_t, 32> key, std::span<const uint8_t> plain,
                   std::span<const uint8_t> ad, uint8_t* out) {
  ensureSodium();
  // `out` receives plain.size() + 16 bytes. `ad` is bound into the tag but not encrypted.
  static const uint8_t zero[12] = {};
  crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, zero, key.data());
}

bool openZeroNonce(std::span<const uint8_t, 32> key, std::span<const uint8_t> sealed,
                   std::span<const uint8_t> ad, uint8_t* out) {
  ensureSodium();
  static const uint8_t zero[12] = {};
  // Checked up front, so a buffer too short for a tag returns false without calling libsodium.
  if (sealed.size() < kAeadTagSize) return false;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(), zero,
                                                   key.data()) == 0;
}

// The caller supplies the 24-byte nonce. The output is plain.size() + 16 bytes.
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
