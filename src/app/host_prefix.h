#pragma once
// The adapter's built-in IPv6 host address. It is parsed once at start; a build with a broken
// value must not run at all.

#include <array>
#include <string_view>

#include "base/error.h"

namespace vx::app {

inline constexpr std::string_view kIPv6HostPrefixText = "fd56:454c:4152::2/128";

struct Prefix6 {
  std::array<unsigned char, 16> addr{};
  int bits = 0;
};

Result<Prefix6> parsePrefix6(std::string_view text);
// The parsed built-in prefix; parseBuiltInPrefixes() must have succeeded first.
const Prefix6& ipv6HostPrefix();
Error parseBuiltInPrefixes();

}  // namespace vx::app
