// Transport seal/open: libsodium against OpenSSL EVP, at the sizes the data path sees.
// OpenSSL contexts are not shareable between workers, so the EVP variants keep one context per
// thread and either load key and nonce per packet (what a shared keypair needs) or only the nonce
// (the best case: one context per keypair per worker).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "engine/noise/aead.h"

namespace {

// Builds the same fixed 32-byte key on every call (byte i is i*7 truncated to 8 bits, so byte 3 is
// 21), so the Sodium, EVP and TransportAead variants seal and open under matching keys.
std::array<uint8_t, 32> key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7);
  return k;
}

// Lays out a 96-bit IETF nonce: four zero bytes, then the counter little-endian in bytes 4 to 11;
// counter 0x0102 gives n[4] = 0x02, n[5] = 0x01 and zeros after.
void nonceOf(uint64_t counter, uint8_t n[12]) {
  std::fill(n, n + 4, 0);
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

void BM_SealSodium(benchmark::State& st) {
  vx::engine::ensureSodium();
  auto k = key();
  // Room for the payload plus the 16-byte Poly1305 tag; sealing is in place, so each iteration's
  // ciphertext overwrites the previous one.
  std::vector<uint8_t> buf(st.range(0) + 16);
  uint8_t nonce[12];
  uint64_t counter = 0;
  for (auto _ : st) {
    // A fresh nonce per packet, as a real sender needs, so the counter step is part of the
    // measured work.
    nonceOf(counter++, nonce);
    crypto_aead_chacha20poly1305_ietf_encrypt(buf.data(), nullptr, buf.data(), st.range(0),
                                              nullptr, 0, nullptr, nonce, k.data());
    benchmark::DoNotOptimize(buf.data());
  }
  // Throughput counts payload bytes only, not the tag.
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_OpenSodium(benchmark::State& st) {
  vx::engine::ensureSodium();
  auto k = key();
  std::vector<uint8_t> sealed(st.range(0) + 16), out(st.range(0));
  uint8_t nonce[12];
  // Sealed once under the counter-1 nonce, outside the timed loop; each iteration opens the same
  // ciphertext and aborts if the tag ever fails to verify.
  nonceOf(1, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), nullptr, out.data(), out.size(),
                                            nullptr, 0, nullptr, nonce, k.data());
  for (auto _ : st) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, nonce,
                                                  k.data()) != 0) {
      std::abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

// The hot-path wrapper as the data path calls it.
void BM_SealTransportAead(benchmark::State& st) {
  vx::engine::TransportAead aead(key());
  std::vector<uint8_t> buf(st.range(0) + 16);
  uint64_t counter = 0;
  for (auto _ : st) {
    // The input span covers only the payload, and the tag lands in the last 16 bytes of the same
    // buffer.
    aead.seal(counter++, std::span<const uint8_t>(buf.data(), st.range(0)), buf.data());
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

void BM_OpenTransportAead(benchmark::State& st) {
  vx::engine::TransportAead aead(key());
  std::vector<uint8_t> sealed(st.range(0) + 16), out(st.range(0));
  aead.seal(1, std::span<const uint8_t>(out.data(), out.size()), sealed.data());
  for (auto _ : st) {
    if (!aead.open(1, sealed, out.data())) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

// Owns one fetched ChaCha20-Poly1305 cipher and one context, both freed on destruction; each
// benchmark run builds its own, so no context is shared between threads.
struct Evp {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~Evp() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

template <bool kRekey>
void BM_SealEvp(benchmark::State& st) {
  Evp e;
  auto k = key();
  std::vector<uint8_t> buf(st.range(0) + 16);
  uint8_t nonce[12];
  // Cipher and key are loaded once, without a nonce; the loop then reinitialises only what it
  // varies.
  EVP_EncryptInit_ex2(e.ctx, e.cipher, k.data(), nullptr, nullptr);
  uint64_t counter = 0;
  for (auto _ : st) {
    nonceOf(counter++, nonce);
    // A null cipher keeps the loaded one; kRekey chooses whether the key is reloaded with every
    // nonce or left as loaded above.
    EVP_EncryptInit_ex2(e.ctx, nullptr, kRekey ? k.data() : nullptr, nonce, nullptr);
    int len = 0, fin = 0;
    EVP_EncryptUpdate(e.ctx, buf.data(), &len, buf.data(), static_cast<int>(st.range(0)));
    EVP_EncryptFinal_ex(e.ctx, buf.data() + len, &fin);
    // The tag is read after Final and stored right after the payload, the same combined layout
    // libsodium produces.
    EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + st.range(0));
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

template <bool kRekey>
void BM_OpenEvp(benchmark::State& st) {
  Evp e;
  auto k = key();
  std::vector<uint8_t> sealed(st.range(0) + 16), out(st.range(0));
  // Sealed by TransportAead with counter 1 but opened with nonceOf(1), so the loop aborts unless
  // both use the same nonce layout and tag placement.
  vx::engine::TransportAead(k).seal(1, std::span<const uint8_t>(out.data(), out.size()),
                                    sealed.data());
  uint8_t nonce[12];
  nonceOf(1, nonce);
  EVP_DecryptInit_ex2(e.ctx, e.cipher, k.data(), nullptr, nullptr);
  for (auto _ : st) {
    EVP_DecryptInit_ex2(e.ctx, nullptr, kRekey ? k.data() : nullptr, nonce, nullptr);
    int len = 0, fin = 0;
    EVP_DecryptUpdate(e.ctx, out.data(), &len, sealed.data(), static_cast<int>(st.range(0)));
    // The expected tag must be set before Final, which returns 1 only when it verifies.
    EVP_CIPHER_CTX_ctrl(e.ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + st.range(0));
    if (EVP_DecryptFinal_ex(e.ctx, out.data() + len, &fin) != 1) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * st.range(0));
}

// Every benchmark runs at payloads of 64, 512 and 1420 bytes; template instances get readable
// names through Name().
#define SIZES ->Arg(64)->Arg(512)->Arg(1420)
BENCHMARK(BM_SealSodium) SIZES;
BENCHMARK(BM_SealEvp<true>)->Name("BM_SealEvpKeyAndNonce") SIZES;
BENCHMARK(BM_SealEvp<false>)->Name("BM_SealEvpNonceOnly") SIZES;
BENCHMARK(BM_OpenSodium) SIZES;
BENCHMARK(BM_OpenEvp<true>)->Name("BM_OpenEvpKeyAndNonce") SIZES;
BENCHMARK(BM_OpenEvp<false>)->Name("BM_OpenEvpNonceOnly") SIZES;
BENCHMARK(BM_SealTransportAead) SIZES;
BENCHMARK(BM_OpenTransportAead) SIZES;

}  // namespace

BENCHMARK_MAIN();
