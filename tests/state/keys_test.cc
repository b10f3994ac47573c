/*
 * Exercises the key helpers: random base64 private keys with clamped bits, public key derivation
 * checked against a known vector, refusal of malformed input, hex output, random hex strings, and
 * a device name built from the reported system version.
 */
#include "state/keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/fake/fakes.h"

namespace vx {
namespace {

TEST(Keys, NewPrivateKeysAreClamped) {
  for (int i = 0; i < 200; ++i) {
    auto key = newPrivateKey();
    ASSERT_TRUE(key.ok());
    // 44 characters is the base64 length of 32 bytes: 11 groups of 4 characters, the last one
    // padded.
    EXPECT_EQ(key->size(), 44u);
    auto raw = base64Decode(*key).value();
    // Clamping clears the low three bits of the first byte; in the last byte it clears the top bit
    // and sets the next one, so that byte lies in 64..127.
    EXPECT_EQ(raw[0] % 8, 0);
    EXPECT_GE(raw[31], 64);
    EXPECT_LE(raw[31], 127);
  }
}

TEST(Keys, PublicKeyMatchesTheX25519TestVector) {
  // Alice's key pair from RFC 7748, section 6.1.
  auto priv = hexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  auto pub = publicKey(base64Encode(priv));
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(keyHex(*pub).value(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Keys, MalformedKeysAreRefused) {
  // Valid base64, but one byte short of the 32 a key needs.
  const std::string short31 = base64Encode(Bytes(31, 1));
  for (const std::string& bad : {short31, std::string("not base64!"), std::string("")}) {
    EXPECT_EQ(publicKey(bad).error().text(), "invalid private key") << bad;
    EXPECT_EQ(keyHex(bad).error().text(), "invalid key") << bad;
  }
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  // 32 bytes of 0xAB must come out as "ab" repeated 32 times, in lowercase.
  EXPECT_EQ(keyHex(base64Encode(Bytes(32, 0xAB))).value(), want);
}

TEST(Keys, RandomHexHasTwoDigitsPerByte) {
  // 12 random bytes give 24 lowercase hex digits.
  auto hex = randomHex(12).value();
  EXPECT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Keys, DeviceNameFollowsTheBuildNumber) {
  platform::FakeSystem sys;
  struct Case {
    uint32_t build;
    const char* want;
  } cases[] = {{19045, "Windows 10 (build 19045)"}, {21999, "Windows 10 (build 21999)"},
               {22000, "Windows 11 (build 22000)"}, {26100, "Windows 11 (build 26100)"}};
  for (const auto& c : cases) {
    sys.version = {true, c.build, "Windows"};
    EXPECT_EQ(deviceName(sys), c.want);
  }
  // When the first version field is false, the name string is used unchanged.
  sys.version = {false, 0, "Linux 6.1.0"};
  EXPECT_EQ(deviceName(sys), "Linux 6.1.0");
}

}  // namespace
}  // namespace vx
