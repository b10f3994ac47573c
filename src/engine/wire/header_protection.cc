/*
 * Implements the header keystream. HeaderProtection holds the key under a shared mutex and hands
 * out one HeaderCipher per datagram, keyed by that key and the datagram's first 12 bytes. Each
 * cipher keeps a byte position, so successive apply and take4 calls continue one keystream.
 * applyHeaderProtection uses a fresh cipher, starting at byte 0. Copies of the key are wiped after
 * use.
 */
#include "engine/wire/header_protection.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace vx::engine {

HeaderCipher::HeaderCipher(const HeaderKey& key, std::span<const uint8_t, kHeaderNonceSize> nonce)
    : key_(key) {
  std::memcpy(nonce_.data(), nonce.data(), nonce_.size());
}

HeaderCipher::~HeaderCipher() { sodium_memzero(key_.data(), key_.size()); }

void HeaderCipher::apply(std::span<uint8_t> data) {
  // Continue the keystream mid-block: libsodium positions by 64-byte block counter, so the
  // partial block is handled through a small scratch buffer.
  size_t done = 0;
  while (done < data.size()) {
    // Example: at position 70 with 10 bytes to process, block is 1 and within is 6. Scratch bytes
    // 0..5 are zero filler, bytes 6..15 hold the data, and only those ten bytes are copied back.
    uint64_t block = position_ / 64;
    size_t within = position_ % 64;
    size_t n = std::min<size_t>(64 - within, data.size() - done);
    uint8_t scratch[64] = {};
    std::memcpy(scratch + within, data.data() + done, n);
    crypto_stream_chacha20_ietf_xor_ic(scratch, scratch, within + n, nonce_.data(),
                                       static_cast<uint32_t>(block), key_.data());
    std::memcpy(data.data() + done, scratch + within, n);
    sodium_memzero(scratch, sizeof scratch);
    done += n;
    position_ += n;
  }
}

std::array<uint8_t, 4> HeaderCipher::take4() {
  std::array<uint8_t, 4> out{};
  apply(out);
  return out;
}

void HeaderProtection::setKey(const HeaderKey& key) {
  std::unique_lock lock(mutex_);
  key_ = key;
}

HeaderKey HeaderProtection::key() const {
  std::shared_lock lock(mutex_);
  return key_;
}

bool HeaderProtection::enabled() const {
  std::shared_lock lock(mutex_);
  return sodium_is_zero(key_.data(), key_.size()) != 1;
}

Result<std::optional<HeaderCipher>> HeaderProtection::cipher(std::span<const uint8_t> datagram) const {
  HeaderKey k = key();
  // An all-zero key means protection is off. The call succeeds with no cipher, so callers skip
  // every XOR.
  if (sodium_is_zero(k.data(), k.size()) == 1) return std::optional<HeaderCipher>();
  if (datagram.size() < kHeaderNonceSize) return Error("datagram too short for a header nonce");
  std::optional<HeaderCipher> c(std::in_place, k, datagram.first<kHeaderNonceSize>());
  // The local copy of the key is wiped here; the cipher keeps its own copy, which its destructor
  // wipes.
  sodium_memzero(k.data(), k.size());
  return c;
}

Error applyHeaderProtection(const HeaderProtection& hp, std::span<uint8_t> datagram, size_t offset,
                            size_t length) {
  auto c = hp.cipher(datagram);
  if (!c.ok()) return c.error();
  if (!c->has_value()) return Error();
  // The range is checked only after the off check, so an out-of-range request returns success when
  // protection is off.
  if (offset + length > datagram.size()) return Error("protected range outside the datagram");
  (*c)->apply(datagram.subspan(offset, length));
  return Error();
}

}  // namespace vx::engine
