/*
 * Parses an RFC 3339 timestamp into a system_clock time point in one pass over fixed positions:
 * date and time digits, an optional fraction, then Z or a ±hh:mm offset. timegm and the offset
 * turn these into UTC seconds. Any other text gives one error that quotes the input.
 */
#include "service/rfc3339.h"

#include <ctime>

#include "base/format.h"

namespace vx::service {
namespace {

// Reads exactly n decimal digits starting at pos. It returns false if they run past the end or any
// character is not a digit. For "2027-02-14", pos 5 and n 2 give 2.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [&] { return Error(vx::sprintf("parsing time %q: not an RFC 3339 time", s)); };
  int Y, M, D, h, m, sec;
  // The length check comes before any index past 4. 20 is the shortest valid form: 19 date-time
  // characters plus Z.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  // Each field is range-checked on its own; a leap second of 60 is rejected.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000 = 250000000
    // ns. From the tenth digit on the scale is 0, so they add nothing.
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly ±hh:mm. "+05:30" gives (5*60+30)*60 = 19800, which is subtracted
    // to turn local seconds into UTC.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  const int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  // The clock counts nanoseconds and ends in 2262; later or earlier times stay in order at its
  // ends.
  using Clock = std::chrono::system_clock;
  // The one-second margins leave room for the fraction added below.
  const int64_t maxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max().time_since_epoch())
          .count() -
      1;
  const int64_t minSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::min().time_since_epoch())
          .count() +
      1;
  if (secs > maxSecs) return Clock::time_point::max();
  if (secs < minSecs) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace vx::service
