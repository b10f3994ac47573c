/*
 * Checks the printf-style helpers against exact expected text. It covers sprintf's verbs, flags
 * and widths, and the markers it writes for a missing or an extra argument. It also covers
 * durationText's compact unit form, and errorf's %w, which both prints the wrapped error's text
 * and records that error so wraps() finds it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vx {
namespace {

TEST(Format, VerbsRenderAsGoDoes) {
  Error cause("boom");
  // Each case pairs the formatted result with the text it must equal, so one loop checks every
  // verb.
  struct Case {
    std::string got, want;
  } cases[] = {
      {sprintf("%s and %d", "text", 42), "text and 42"},
      {sprintf("%v %v %v", true, -7, cause), "true -7 boom"},
      {sprintf("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {sprintf("%q", "Введите"), "\"Введите\""},
      {sprintf("%q", std::string("\xff", 1)), "\"\\xff\""},
      {sprintf("%x %X %02x", 255, 255, 7), "ff FF 07"},
      {sprintf("%x", std::string("\x01\xab", 2)), "01ab"},
      {sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {sprintf("%.2f", 3.14159), "3.14"},
      {sprintf("100%%"), "100%"},
      {sprintf("%d"), "%!d(MISSING)"},
      {sprintf("x", 1), "x%!(EXTRA 1)"},
      {sprintf("%v", Error()), "<nil>"},
      {sprintf("%v", 20s), "20s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// 3607 s splits into 1 h, 0 m and 7 s, and the zero minutes are still printed. 1500 ms is at least
// a second, so it shows as 1.5s, while 250 ms stays in ms.
TEST(Format, DurationsUseTheCompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {45s, "45s"},         {125s, "2m5s"},  {3607s, "1h0m7s"},
      {1500ms, "1.5s"},     {250ms, "250ms"},     {-5s, "-5s"},    {std::chrono::nanoseconds(999), "999ns"},
      {std::chrono::minutes(60), "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.want;
}

TEST(Format, ErrorfKeepsTheWrappedErrorInTheChain) {
  Error root("tunnel is down");
  Error wrapped = errorf("Не удалось настроить маршруты: %w", root);
  EXPECT_EQ(wrapped.text(), "Не удалось настроить маршруты: tunnel is down");
  EXPECT_TRUE(wrapped.wraps(root));
  // %v prints the same text but does not wrap.
  EXPECT_FALSE(errorf("x: %v", root).wraps(root));
  // The wrapped argument is found even after other verbs.
  EXPECT_TRUE(errorf("%s %d: %w", "a", 1, root).wraps(root));
}

}  // namespace
}  // namespace vx
