/*
 * Parses and prints the configuration protocol's text values: decimal unsigned integers limited to
 * a bit width, fixed boolean spellings, and IP prefixes whose host bits are cleared on parse.
 */
#include "engine/uapi/values.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/format.h"

namespace vx::engine::uapi {

Result<uint64_t> parseUint(std::string_view text, int bits) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || p != text.data() + text.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  // Out of range covers both overflow in from_chars and values wider than bits, e.g. "65536" with
  // bits 16 gives 65536 >> 16 = 1.
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits != 0))
    return errorf("strconv.ParseUint: parsing %q: value out of range", text);
  return v;
}

Result<bool> parseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False")
    return false;
  return errorf("strconv.ParseBool: parsing %q: invalid syntax", t);
}

Result<IpPrefix> parsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return errorf("netip.ParsePrefix(%q): no '/'", text);
  std::string addr(text.substr(0, slash));
  std::string_view bitsText = text.substr(slash + 1);
  bool v6 = addr.find(':') != std::string::npos;
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), bytes.data()) != 1)
    return errorf("netip.ParsePrefix(%q): bad address", text);
  auto bits = parseUint(bitsText, 8);
  // A multi-digit length may not start with '0': "08" is rejected, "0" is accepted.
  if (!bits.ok() || bits.value() > (v6 ? 128u : 32u) || (bitsText.size() > 1 && bitsText[0] == '0'))
    return errorf("netip.ParsePrefix(%q): bad bits after slash: %q", text, bitsText);
  const unsigned len = v6 ? 16 : 4;
  const unsigned cidr = static_cast<unsigned>(bits.value());
  for (unsigned i = 0; i < len; ++i) {
    unsigned keep = cidr > i * 8 ? std::min(8u, cidr - i * 8) : 0;
    bytes[i] &= static_cast<uint8_t>(keep == 8 ? 0xff : (0xff00 >> keep) & 0xff);
  }
  if (v6) return IpPrefix::v6(bytes, static_cast<uint8_t>(cidr));
  return IpPrefix::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, static_cast<uint8_t>(cidr));
}

std::string prefixText(const IpPrefix& p) {
  char buf[INET6_ADDRSTRLEN] = {};
  // The family is chosen from the stored length: 16 bytes prints IPv6, anything else IPv4.
  inet_ntop(p.len == 16 ? AF_INET6 : AF_INET, p.addr.data(), buf, sizeof buf);
  return sprintf("%s/%d", buf, p.cidr);
}

}  // namespace vx::engine::uapi
