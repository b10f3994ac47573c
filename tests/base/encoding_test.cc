/*
 * Checks Base64 in the standard and URL-safe alphabets against known encodings, the rejection of
 * malformed Base64, and hex round trips with their errors.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(Base64, KnownTextsBothAlphabets) {
  struct Case {
    std::string plain, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
  };
  // Only the last case uses characters 62 and 63, where the two alphabets differ; padding is kept
  // in URL-safe output too.
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain)), c.std);
    EXPECT_EQ(base64UrlEncode(asBytes(c.plain)), c.url);
    auto back = base64Decode(c.std);
    ASSERT_TRUE(back.ok()) << c.std;
    EXPECT_EQ(asString(*back), c.plain);
    auto backUrl = base64UrlDecode(c.url);
    ASSERT_TRUE(backUrl.ok());
    EXPECT_EQ(asString(*backUrl), c.plain);
  }
}

TEST(Base64, RejectsMalformedInput) {
  // Refused: missing padding, non-zero leftover bits, a trailing newline, padding in the middle,
  // the wrong alphabet, and "=" before the final characters.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "-_-_", "Zg==Zg==", "Zm=v"}) {
    EXPECT_FALSE(base64Decode(bad).ok()) << bad;
  }
  EXPECT_FALSE(base64UrlDecode("+/+/").ok());
}

TEST(Hex, RoundTripAndErrors) {
  const std::string raw("\x00\x7f\xff", 3);
  EXPECT_EQ(hexEncode(asBytes(raw)), "007fff");
  // Decoding accepts mixed case even though encoding produces lower case.
  auto back = hexDecode("007FfF");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(asString(*back), raw);
  // Odd lengths and non-hex digits both fail.
  EXPECT_FALSE(hexDecode("abc").ok());
  EXPECT_FALSE(hexDecode("zz").ok());
}

}  // namespace
}  // namespace vx
