/*
 * Checks that wrapping prefixes text with "context: " and that attached details stay findable
 * through every layer, while cause removes one layer. Also checks that wraps compares by identity
 * rather than text, and that Result holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

struct StatusDetail : ErrorDetail {
  int status = 0;
};

TEST(Error, WrappingKeepsTextAndDetails) {
  auto detail = std::make_shared<StatusDetail>();
  detail->status = 502;
  Error inner("Сервер ответил 502", detail);
  // Two layers of wrapping give two prefixes, outer first.
  Error outer = Error::wrap("refresh", Error::wrap("me", inner));
  EXPECT_EQ(outer.text(), "refresh: me: Сервер ответил 502");
  ASSERT_NE(outer.find<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.find<StatusDetail>()->status, 502);
  EXPECT_EQ(Error("plain").find<StatusDetail>(), nullptr);
  EXPECT_EQ(outer.cause().text(), "me: Сервер ответил 502");
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  const Error sentinel("no server");
  Error sameText("no server");
  EXPECT_TRUE(Error::wrap("ctx", sentinel).wraps(sentinel));
  // Equal text is not enough, because wraps matches only the sentinel object itself.
  EXPECT_FALSE(sameText.wraps(sentinel));
  EXPECT_FALSE(Error().wraps(sentinel));
  // A default Error converts to false, meaning no error.
  EXPECT_FALSE(static_cast<bool>(Error()));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  Result<int> bad(Error("nope"));
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace vx
