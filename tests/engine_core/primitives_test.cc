// The primitive calls whose exact parameters are ours (output size, keying, nonce size), checked
// against published vectors. Expected BLAKE2s values come from the BLAKE2 reference
// implementation, whose output reproduces RFC 7693's self-test hash.
#include <gtest/gtest.h>

#include <string_view>

#include "base/encoding.h"
#include "engine/noise/aead.h"
#include "engine/noise/kdf.h"
#include "engine/noise/keys.h"

namespace vx::engine {
namespace {

Bytes hex(std::string_view h) { return hexDecode(h).value(); }
// Views the characters as bytes with no terminator, so text("abc") is exactly 3 bytes.
std::span<const uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
template <class C>
std::string hexOf(const C& c) {
  // Works for any contiguous byte container, such as the Hash32 arrays and the Bytes vectors used
  // below.
  return hexEncode(std::span<const uint8_t>(c.data(), c.size()));
}

// Fibonacci byte sequence of RFC 7693 Appendix E.
Bytes rfcSequence(size_t len, uint32_t seed) {
  // Each step emits the top byte of the next wrapping 32-bit sum. With seed 0 the sums run 1, 2,
  // 3, 5, 8, so the first bytes are all 0.
  uint32_t a = 0xDEAD4BAD * seed, b = 1;
  Bytes out(len);
  for (auto& o : out) {
    uint32_t t = a + b;
    a = b, b = t;
    o = static_cast<uint8_t>(t >> 24);
  }
  return out;
}

TEST(Blake2s, PlainDigestMatchesRfc7693) {
  EXPECT_EQ(hexOf(blake2s256({text("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as one concatenation.
  EXPECT_EQ(blake2s256({text("a"), text(""), text("bc")}), blake2s256({text("abc")}));
}

TEST(Blake2s, Keyed128) {
  struct Case {
    Bytes key, data;
    std::string want;
  } cases[] = {
      {hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
       hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
           "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"),
       "f1efa90d2547036841ecd3627fafbc36"},
      // A 16-byte key (a cookie keys MAC2) over 65 bytes, from the RFC 7693 sequences.
      {rfcSequence(16, 16), rfcSequence(65, 65), "ee92c5254c297a88e69a236956b67cee"},
  };
  // blake2sMac128 keys the hash directly and returns 16 bytes, so each expected value has 32 hex
  // digits.
  for (const auto& c : cases) EXPECT_EQ(hexOf(blake2sMac128(c.key, c.data)), c.want);
}

TEST(Blake2s, Hmac) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Bytes msg(64);
  // Bytes 0 through 63, exactly one 64-byte block.
  for (size_t i = 0; i < msg.size(); i++) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hexOf(hmacBlake2s(key, {msg})),
            "3b35e945d05ac982850451ac8b6cdfffb98e56f50b95272fab665de081691056");
  // A key longer than the 64-byte block is hashed first.
  Bytes longKey(100);
  for (size_t i = 0; i < longKey.size(); i++) longKey[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hexOf(hmacBlake2s(longKey, {text("abc")})),
            "c1b751501db12b753069a918627b623179be55c8cc7ca5c4e14bdf32274ac656");
}

TEST(Kdf, ChainsEachOutputIntoTheNext) {
  Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  Hash32 t0, t1, t2;
  // kdf3 fills all three 32-byte outputs from one key and one input, and these serve as reference
  // values for the kdf2 call below.
  kdf3(t0, t1, t2, key, text("input"));
  EXPECT_EQ(hexOf(t0), "87b7f70b24183c6db5dc4f6d9f4c47cdb203321aa2a0bef714896adb3107a040");
  EXPECT_EQ(hexOf(t1), "538a02e1eb2e31b7e4d4b82476d1fe2acf50085d3fb584537279195f5d1f5824");
  EXPECT_EQ(hexOf(t2), "9ad858025593be88de0f9442a589cfe84a88dc19e4753d93684d1c5efc4837f9");
  // The output may be the key itself (the chain key is updated in place).
  Hash32 ck;
  std::copy(key.begin(), key.end(), ck.begin());
  Hash32 k1;
  // ck is both the key and the first output. The results equal the first two kdf3 outputs, so
  // writing t0 into ck does not disturb the derivation of the second output.
  kdf2(ck, k1, ck, text("input"));
  EXPECT_EQ(ck, t0);
  EXPECT_EQ(k1, t1);
}

TEST(Kdf, ProtocolConstants) {
  // Pinning the length catches a stray terminator or a truncated constant.
  EXPECT_EQ(kNoiseIdentifier.size(), 34u);
  EXPECT_EQ(hexOf(initialChainKey()),
            "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hexOf(initialHash()),
            "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(XChaCha20Poly1305, DraftVector) {
  // draft-irtf-cfrg-xchacha, A.3.1.
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  Bytes ad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
      "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
      "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  // The sealed output is the ciphertext followed by the tag, so it is the plaintext length plus
  // kAeadTagSize.
  Bytes out(plain.size() + kAeadTagSize);
  std::span<const uint8_t, 32> k(key.data(), 32);
  // The fixed-extent spans require the key and nonce vectors to hold at least 32 and kXNonceSize
  // bytes.
  std::span<const uint8_t, kXNonceSize> n(nonce.data(), kXNonceSize);
  xSeal(k, n, text(plain), ad, out.data());
  EXPECT_EQ(hexEncode(out), want);

  Bytes back(plain.size());
  ASSERT_TRUE(xOpen(k, n, out, ad, back.data()));
  EXPECT_EQ(asString(back), plain);
  // Flipping one ciphertext bit must make authentication fail, and back's contents are not checked
  // afterwards.
  out[5] ^= 1;
  EXPECT_FALSE(xOpen(k, n, out, ad, back.data()));
}

TEST(TransportAead, CounterIsTheNonceAndTamperingFails) {
  std::array<uint8_t, 32> key{};
  // Any nonzero key will do here.
  key[0] = 7;
  TransportAead aead(key);
  std::string_view packet = "inner packet";
  Bytes buf(packet.size() + kAeadTagSize);
  std::copy(packet.begin(), packet.end(), buf.begin());
  // Seals in place with counter 5 and returns the plaintext length plus the tag.
  ASSERT_EQ(aead.seal(5, std::span<const uint8_t>(buf.data(), packet.size()), buf.data()),
            buf.size());  // in place

  Bytes out(packet.size());
  // The counter is the nonce, so opening with 6 fails even though the bytes are intact.
  EXPECT_FALSE(aead.open(6, buf, out.data()));
  auto n = aead.open(5, buf, out.data());
  ASSERT_TRUE(n);
  EXPECT_EQ(asString(std::span<const uint8_t>(out.data(), *n)), packet);
  // Flips the top bit of the last byte, which lies inside the tag.
  buf.back() ^= 0x80;
  EXPECT_FALSE(aead.open(5, buf, out.data()));
  // Fifteen bytes is shorter than a Poly1305 tag, so the open is refused before any decryption.
  EXPECT_FALSE(aead.open(5, std::span<const uint8_t>(buf.data(), 15), out.data()));
}

TEST(Keys, ClampingAndZeroKey) {
  // From all-ones input, clamping clears the low three bits of byte 0 (0xFF becomes 0xF8) and the
  // top bit of byte 31 (0xFF becomes 0x7F).
  auto k = privateKeyFromMaybeZeroHex(std::string(64, 'f')).value();
  EXPECT_EQ(k.bytes[0], 0xF8);
  EXPECT_EQ(k.bytes[31], 0x7F);
  auto zero = privateKeyFromMaybeZeroHex(std::string(64, '0')).value();
  EXPECT_TRUE(zero.isZero());  // "no key" stays unclamped
  // Odd-length and non-hex input are both refused.
  EXPECT_FALSE(privateKeyFromMaybeZeroHex(std::string(63, '0')).ok());
  EXPECT_FALSE(privateKeyFromMaybeZeroHex(std::string(62, '0') + "zz").ok());

  auto fresh = newPrivateKey().value();
  EXPECT_EQ(fresh.bytes[0] & 7, 0);
  // Generated keys come out clamped: byte 0 has its low three bits clear, and byte 31 has its top
  // two bits equal to 01.
  EXPECT_EQ(fresh.bytes[31] & 0xC0, 0x40);
  EXPECT_EQ(NoisePrivateKey::fromHex(fresh.hex()).value().bytes, fresh.bytes);
}

TEST(Keys, SharedSecretAgreesAndRefusesLowOrderPoints) {
  auto a = newPrivateKey().value(), b = newPrivateKey().value();
  // Each side's private key combined with the other's public key must give the same secret.
  EXPECT_EQ(sharedSecret(a, publicKeyOf(b)).value(), sharedSecret(b, publicKeyOf(a)).value());
  NoisePublicKey lowOrder;  // all zero: the identity point
  auto r = sharedSecret(a, lowOrder);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid public key");
}

TEST(Keys, ConstantTimeCompare) {
  NoisePublicKey a, b;
  EXPECT_TRUE(a.equals(b));
  EXPECT_TRUE(a.isZero());
  // The keys differ only in the last byte, so the comparison must read all 32 bytes.
  b.bytes[31] = 1;
  EXPECT_FALSE(a.equals(b));
  EXPECT_FALSE(b.isZero());
}

}  // namespace
}  // namespace vx::engine
