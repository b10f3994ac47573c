#pragma once
// Base64 (standard and URL-safe, both with padding) and lower-case hex.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vx {

using Bytes = std::vector<unsigned char>;

std::string base64Encode(std::span<const unsigned char> data);
std::string base64UrlEncode(std::span<const unsigned char> data);
// Strict decoding: padding required, no white space, no stray bits.
Result<Bytes> base64Decode(std::string_view text);
Result<Bytes> base64UrlDecode(std::string_view text);

std::string hexEncode(std::span<const unsigned char> data);
// Accepts upper- and lower-case digits; an odd length or a non-digit is an error.
Result<Bytes> hexDecode(std::string_view text);

inline std::span<const unsigned char> asBytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}
inline std::string asString(std::span<const unsigned char> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace vx
