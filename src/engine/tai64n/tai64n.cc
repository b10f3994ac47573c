/*
 * Encodes a wall-clock time as a 12-byte TAI64N label: 8 big-endian bytes of seconds offset by
 * kTai64Base, then 4 big-endian bytes of nanoseconds with the low 24 bits cleared. Because both
 * fields are big-endian and unsigned, byte order matches time order, which after() relies on;
 * toString() reverses the encoding.
 */
#include "engine/tai64n/tai64n.h"

#include <algorithm>
#include <ctime>

namespace vx::engine {
namespace {

constexpr uint64_t kTai64Base = (uint64_t{1} << 62) + 10;
constexpr uint32_t kWhitenerMask = (1u << 24) - 1;

}  // namespace

Timestamp Timestamp::stamp(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nano = ns % 1'000'000'000;
  // Floors toward negative infinity for times before the epoch: -1.5 s gives secs -1 and nano
  // -500000000, corrected to secs -2 and nano 500000000.
  if (nano < 0) secs -= 1, nano += 1'000'000'000;
  uint64_t s = kTai64Base + static_cast<uint64_t>(secs);
  uint32_t n = static_cast<uint32_t>(nano) & ~kWhitenerMask;
  Timestamp ts;
  for (int i = 0; i < 8; i++) ts.bytes[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) ts.bytes[8 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return ts;
}

bool Timestamp::after(const Timestamp& other) const {
  return std::lexicographical_compare(other.bytes.begin(), other.bytes.end(), bytes.begin(),
                                      bytes.end());
}

std::string Timestamp::toString() const {
  uint64_t s = 0;
  uint32_t n = 0;
  for (int i = 0; i < 8; i++) s = s << 8 | bytes[i];
  for (int i = 0; i < 4; i++) n = n << 8 | bytes[8 + i];
  std::time_t secs = static_cast<std::time_t>(s - kTai64Base);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09u", n);
  return std::string(buf, len) + frac;
}

}  // namespace vx::engine
