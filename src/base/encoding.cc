/*
 * Converts bytes to and from padded Base64, with either the standard or the URL-safe alphabet, and
 * to and from lower-case hex. The four public Base64 functions only pick an alphabet and hand off
 * to the shared encode and decode helpers. Decoding refuses anything the encoder would not
 * produce: a wrong length, characters outside the alphabet, misplaced padding and non-zero unused
 * bits.
 */
#include "base/encoding.h"

#include <array>

namespace vx {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const unsigned char> in, const char* alphabet) {
  std::string out;
  // Every started group of 3 bytes yields 4 characters, so 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A leftover single byte gives two characters and "=="; two leftover bytes give three characters
  // and "=".
  if (size_t rest = in.size() - i) {
    uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> decode(std::string_view in, const char* alphabet) {
  std::array<int, 256> rev;
  rev.fill(-1);
  // Bytes outside the alphabet keep -1, which the loop below treats as illegal.
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alphabet[i])] = i;
  if (in.size() % 4 != 0) return Error("illegal base64 data: length is not a multiple of 4");
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      // Padding counts only in positions 2 and 3 of the last group; a real character after a pad,
      // as in "AB=C", fails on the next check.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      if (pads || rev[c] < 0) return Error("illegal base64 data at input byte " + std::to_string(i + k));
      v[k] = rev[c];
    }
    uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // One pad leaves 18 bits for 16 output bits, so the low 2 bits of the third character must be
    // zero; two pads leave 12 bits for 8, so the low 4 bits of the second must be zero.
    if ((pads == 1 && (v[2] & 3)) || (pads == 2 && (v[1] & 15)))
      return Error("illegal base64 data: trailing bits");
    out.push_back(static_cast<unsigned char>(word >> 16));
    if (pads < 2) out.push_back(static_cast<unsigned char>(word >> 8));
    if (pads < 1) out.push_back(static_cast<unsigned char>(word));
  }
  return out;
}

}  // namespace

std::string base64Encode(std::span<const unsigned char> data) { return encode(data, kStd); }
std::string base64UrlEncode(std::span<const unsigned char> data) { return encode(data, kUrl); }
Result<Bytes> base64Decode(std::string_view text) { return decode(text, kStd); }
Result<Bytes> base64UrlDecode(std::string_view text) { return decode(text, kUrl); }

std::string hexEncode(std::span<const unsigned char> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  // A string like "abc" is refused before any output is made; "0g" fails on its second digit.
  if (text.size() % 2) return Error("encoding/hex: odd length hex string");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("encoding/hex: invalid byte");
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vx
