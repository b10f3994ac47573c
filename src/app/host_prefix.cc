/*
 * Parses "address/bits" IPv6 text with from_chars and inet_pton. The built-in prefix is kept in a
 * file-level value: parseBuiltInPrefixes fills it once at start, and ipv6HostPrefix reads it
 * afterwards.
 */
#include "app/host_prefix.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace vx::app {
namespace {
// Holds a zero address with zero bits until parseBuiltInPrefixes succeeds.
Prefix6 builtIn;
}

Result<Prefix6> parsePrefix6(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Error("netip.ParsePrefix(\"" + std::string(text) + "\"): no '/'");
  // Copied into a std::string because inet_pton needs a null-terminated string.
  std::string addr(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  Prefix6 p;
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // "/64" passes. "/129", "/-1", "/+1", "/64x", "/1/2" and an empty length all fail, because every
  // character after the first slash must be part of the number.
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0 || bits > 128)
    return Error("invalid prefix length in \"" + std::string(text) + "\"");
  // inet_pton writes straight into the 16 bytes of addr, and an IPv4 address is rejected.
  if (::inet_pton(AF_INET6, addr.c_str(), p.addr.data()) != 1)
    return Error("invalid IPv6 address in \"" + std::string(text) + "\"");
  p.bits = bits;
  return p;
}

Error parseBuiltInPrefixes() {
  auto p = parsePrefix6(kIPv6HostPrefixText);
  if (!p.ok()) return p.error();
  builtIn = *p;
  return {};
}

const Prefix6& ipv6HostPrefix() { return builtIn; }

}  // namespace vx::app
