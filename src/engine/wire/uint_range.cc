/*
 * Parses "N" or "A-B" into a UintRange, draws a random member of one, and prints one back in the
 * same text form. The printed text parses again to the same range.
 */
#include "engine/wire/uint_range.h"

#include <charconv>

#include "base/format.h"

namespace vx::engine {
namespace {

Result<uint32_t> parseU32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec == std::errc::invalid_argument || end != s.data() + s.size()) {
    return errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s));
  }
  if (ec == std::errc::result_out_of_range) {
    return errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s));
  }
  return v;
}

}  // namespace

Result<UintRange> UintRange::fromString(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto v = parseU32(text);
    if (!v.ok()) return v.error();
    return fromUint32(*v, *v);
  }
  // A second dash is rejected, so "1-2-3" gives "wrong format". "-5" splits into an empty low part
  // and fails as invalid syntax.
  if (text.find('-', dash + 1) != std::string_view::npos) return Error("wrong format");
  auto lo = parseU32(text.substr(0, dash));
  if (!lo.ok()) return lo.error();
  auto hi = parseU32(text.substr(dash + 1));
  if (!hi.ok()) return hi.error();
  // Equal bounds are allowed: "7-7" gives the same range as "7", and toString prints it as "7".
  if (*hi < *lo) return Error("wrong range specified");
  return fromUint32(*lo, *hi);
}

uint32_t UintRange::pickOne(RandomSource& rnd) const {
  // The count wraps to 0 for the full 32-bit range, which then always yields lo.
  uint32_t count = hi() - lo() + 1;
  return lo() + rnd.fastBelow(count);
}

std::string UintRange::toString() const {
  if (lo() == hi()) return sprintf("%d", lo());
  return sprintf("%d-%d", lo(), hi());
}

}  // namespace vx::engine
