/*
 * Supplies random numbers from two sources. secureRandom fills a buffer from getrandom, and a
 * per-thread xoshiro generator, seeded from secureRandom on its first use in each thread, backs
 * the fast functions. fastRandomRange maps an inclusive range onto fastRandomBelow, which maps
 * 64-bit draws onto [0, n) without bias.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vx {

Error secureRandom(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom can return fewer bytes than asked for, or fail with EINTR, so the loop resumes at
    // `done` until the span is full.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("read random: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

namespace {

struct Xoshiro {
  uint64_t s[4];
  Xoshiro() {
    unsigned char seed[sizeof s];
    if (secureRandom(seed)) {
      // The kernel refused; a clock-based seed still gives uniform counts and sizes.
      uint64_t t = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)) ^ 0x9E3779B97F4A7C15ULL;
      for (auto& w : s) w = t = t * 6364136223846793005ULL + 1442695040888963407ULL;
    } else {
      std::memcpy(s, seed, sizeof s);
    }
    // Every step of next() maps an all-zero state to itself, so one word is forced to be non-zero.
    if (!(s[0] | s[1] | s[2] | s[3])) s[0] = 1;
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

Xoshiro& gen() {
  thread_local Xoshiro g;
  return g;
}

}  // namespace

uint64_t fastRandom64() { return gen().next(); }

uint64_t fastRandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Lemire's multiply-shift with rejection: no modulo bias.
  unsigned __int128 m = static_cast<unsigned __int128>(gen().next()) * n;
  uint64_t low = static_cast<uint64_t>(m);
  if (low < n) {
    // For n = 3 this is 2^64 mod 3 = 1, so only a low part of 0 is redrawn.
    uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(gen().next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

uint64_t fastRandomRange(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo;
  // For lo = 0 and hi = UINT64_MAX, span + 1 would wrap to 0, so a raw draw is returned instead.
  if (span == UINT64_MAX) return gen().next();
  return lo + fastRandomBelow(span + 1);
}

}  // namespace vx
