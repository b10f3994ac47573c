/*
 * Renders Go-style format strings. formatArgs scans the format once and reads flags, width and
 * precision, where a '*' takes the value from the next argument. It then consumes one argument per
 * verb and renders it through the integer, float, quote, hex or plain-value helpers, after which
 * pad() applies the width. Misuse never throws: a lone '%', a missing argument or an unknown verb
 * leaves a %!... marker in place, and unused arguments are listed at the end. errorfArgs formats
 * the same way, then scans the format again to find the argument under the first %w.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace vx {
namespace {

// Flags, width and precision of one verb; -1 means the value was not given.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int n = static_cast<int>(body.size());
  // A body as wide as the width, or wider, is never cut.
  if (sp.width <= n) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // With width 6, the body "-42" becomes "-00042": the sign, then 3 zeros, then the digits.
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string hexOf(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* digits = upper ? hi : lo;
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string intText(const FmtArg& a, const Spec& sp, int base, bool upper) {
  bool neg = false;
  uint64_t mag;
  if (a.kind() == FmtArg::Kind::Int) {
    neg = a.i() < 0;
    // Negating in unsigned arithmetic also handles the most negative int64, whose magnitude does
    // not fit in int64.
    mag = neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i());
  } else {
    mag = a.u();
  }
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits.insert(digits.begin(), set[mag % base]);
    mag /= base;
  } while (mag);
  // Precision sets a minimum digit count, added before the prefix and the sign, so %#.4x of -42
  // gives "-0x002a".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  else if (sp.space) digits.insert(0, " ");
  return digits;
}

std::string floatText(double d, const Spec& sp, char verb) {
  char f[16];
  // Builds a format such as "%+.2f", keeping only the plus flag and the precision (default 6);
  // width is applied later by pad().
  std::snprintf(f, sizeof f, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec >= 0 ? sp.prec : 6,
                verb == 'e' ? 'e' : 'f');
  char buf[512];
  std::snprintf(buf, sizeof buf, f, d);
  return buf;
}

// Go's %v of a float64: the shortest text that reads back the same value.
std::string floatShortest(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (std::isnan(d)) return "NaN";
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first text that reads back as the same
  // double; 0.1 stops at 1 digit.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string valueText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str: return std::string(a.str());
    case FmtArg::Kind::Int: return std::to_string(a.i());
    case FmtArg::Kind::Uint: return std::to_string(a.u());
    case FmtArg::Kind::Bool: return a.u() ? "true" : "false";
    case FmtArg::Kind::Float: return floatShortest(a.d());
    case FmtArg::Kind::Err: return *a.err() ? a.err()->text() : std::string("<nil>");
    // The Dur kind keeps its value as nanoseconds in i().
    case FmtArg::Kind::Dur: return durationText(std::chrono::nanoseconds(a.i()));
    case FmtArg::Kind::Ptr: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a.u()));
      return buf;
    }
  }
  return {};
}

void appendUtf8(std::string& out, uint32_t r) {
  // The byte count grows with the code point: 0xE9 gives the two bytes 0xC3 0xA9.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) { r = c; return 1; }
  size_t n; uint32_t min;
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Rejects overlong forms, values past 0x10FFFF and surrogates; C0 80, for example, decodes to 0,
  // which is below the 2-byte minimum of 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeRune(s, i, r);
    // Each invalid byte is escaped on its own, and decoding resumes at the next byte.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", r);
      out += buf;
    } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
      out += buf;
    } else {
      appendUtf8(out, r);
    }
  }
  out += '"';
  return out;
}

std::string durationText(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  const bool neg = d < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  auto frac = [](uint64_t v, int prec, std::string& digits) {
    // Writes v's lowest `prec` digits as a fraction, dropping trailing zeros; returns v / 10^prec.
    bool print = false;
    std::string f;
    // For v = 1500 and prec 3, the digits 0, 0 and 5 are read lowest first; printing starts at the
    // first non-zero digit, so the fraction is ".5" and the lambda returns 1.
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) f.insert(f.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) digits = "." + f;
    return v;
  };
  // Below one second, a single unit is chosen by size: under 1000 the value stays whole
  // nanoseconds, under 1000000 it is split at 3 fraction digits, and otherwise it is split at 6
  // with "ms".
  if (u < 1000000000ULL) {
    std::string fr;
    uint64_t whole;
    const char* unit;
    if (u < 1000) {
      whole = u; unit = "ns";
    } else if (u < 1000000) {
      whole = frac(u, 3, fr); unit = "\xC2\xB5s";
    } else {
      whole = frac(u, 6, fr); unit = "ms";
    }
    out = std::to_string(whole) + fr + unit;
  } else {
    std::string fr;
    uint64_t secs = frac(u, 9, fr);
    // From one second up, the text is built from the right: 3607 s gives "7s", then "0m7s", then
    // "1h0m7s", so a zero minute count still prints when hours follow.
    out = std::to_string(secs % 60) + fr + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatArgs(std::string_view f, std::initializer_list<FmtArg> list) {
  std::vector<const FmtArg*> args;
  // Arguments are held by pointer so that '*' and the verbs can consume them in order through
  // `next`.
  for (const auto& a : list) args.push_back(&a);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // A '%' at the very end of the format has no verb.
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    auto number = [&](int& dst) {
      // A '*' takes the next argument only while one remains; otherwise the digit loop reads
      // nothing and '*' itself becomes the verb.
      if (i < f.size() && f[i] == '*' && next < args.size()) {
        dst = static_cast<int>(args[next++]->i());
        ++i;
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') v = (v < 0 ? 0 : v * 10) + (f[i++] - '0');
      dst = v;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      number(sp.prec);
      // A '.' with no digits, as in "%.f", means precision 0.
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = f[i];
    // %% consumes no argument, even after flags or a width.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *args[next++];
    const bool integer = a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint;
    switch (verb) {
      case 'd':
        // A duration under %d prints its nanosecond count, not its compact text.
        if (integer) pad(out, intText(a, sp, 10, false), sp, true);
        else if (a.kind() == FmtArg::Kind::Dur) pad(out, std::to_string(a.i()), sp, true);
        else pad(out, valueText(a), sp, false);
        break;
      case 'x':
      case 'X':
        // Integers render in base 16; other kinds are hexed byte by byte, strings directly and
        // everything else through its %v text.
        if (integer) pad(out, intText(a, sp, 16, verb == 'X'), sp, true);
        else pad(out, hexOf(a.kind() == FmtArg::Kind::Str ? a.str() : valueText(a), verb == 'X'), sp, false);
        break;
      case 'o': pad(out, integer ? intText(a, sp, 8, false) : valueText(a), sp, integer); break;
      case 'b': pad(out, integer ? intText(a, sp, 2, false) : valueText(a), sp, integer); break;
      case 'c': {
        std::string s;
        appendUtf8(s, static_cast<uint32_t>(a.kind() == FmtArg::Kind::Int ? a.i() : a.u()));
        pad(out, s, sp, false);
        break;
      }
      case 'q': pad(out, quote(valueText(a)), sp, false); break;
      case 'f':
      case 'e':
        pad(out, floatText(a.kind() == FmtArg::Kind::Float ? a.d() : static_cast<double>(a.i()), sp, verb), sp, true);
        break;
      case 's':
      case 'v':
      case 'w':
      case 't': {
        std::string v = valueText(a);
        // Precision truncates only string arguments, and it counts bytes.
        if (sp.prec >= 0 && a.kind() == FmtArg::Kind::Str && static_cast<int>(v.size()) > sp.prec) v.resize(sp.prec);
        // %+v on an integer goes back through intText so that the plus sign is kept.
        if (integer && sp.plus && verb == 'v') v = intText(a, sp, 10, false);
        // Zero padding applies only to integers and floats.
        pad(out, v, sp, integer || a.kind() == FmtArg::Kind::Float);
        break;
      }
      default:
        out += "%!";
        out += verb;
        // An unknown verb shows as %!verb(value) and still consumes its argument.
        out += '(' + valueText(a) + ')';
    }
  }
  // Unused arguments are listed as "%!(EXTRA a, b)" using their %v text.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += valueText(*args[k]);
    }
    out += ')';
  }
  return out;
}

Error errorfArgs(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string text = formatArgs(format, args);
  // Find which argument the first %w consumed.
  size_t argIndex = 0;
  // Counts the verbs before the first %w to find its argument index; for "read %s: %w", the %w
  // takes argument 1.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    if (format[j] == '%') { i = j; continue; }
    while (j < format.size() && std::string_view("-+0 #.0123456789").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    if (format[j] == 'w') {
      if (argIndex < args.size()) {
        const FmtArg& a = *(args.begin() + argIndex);
        // Only a non-empty Error keeps a chain; any other %w argument leaves a plain error with
        // the same text.
        if (a.kind() == FmtArg::Kind::Err && *a.err()) return Error::withCause(std::move(text), *a.err());
      }
      break;
    }
    ++argIndex;
    i = j;
  }
  return Error(std::move(text));
}

}  // namespace vx
