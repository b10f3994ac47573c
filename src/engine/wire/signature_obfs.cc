#include "engine/wire/signature_obfs.h"

#include <charconv>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"

namespace vx::engine {
namespace {

// Literal bytes.
class BytesObf final : public Obf {
 public:
  explicit BytesObf(Bytes b) : bytes_(std::move(b)) {}
  size_t obfuscatedLen(size_t) const override { return bytes_.size(); }
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t>, ObfEnv&) const override {
    // The caller sizes the buffer from bytes_.size(), so this copy fills it exactly.
    std::memcpy(out.data(), bytes_.data(), bytes_.size());
    return Error();
  }

 private:
  Bytes bytes_;
};

// N secure random bytes, optionally mapped onto an alphabet by modulo (the bias is part of the
// format).
class RandObf final : public Obf {
 public:
  RandObf(size_t n, std::string_view alphabet) : n_(n), alphabet_(alphabet) {}
  size_t obfuscatedLen(size_t) const override { return n_; }
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t>, ObfEnv& env) const override {
    if (Error err = env.random.secureFill(out)) return err;
    if (!alphabet_.empty()) {
      // With the ten-digit alphabet, a random byte 237 becomes '7' (237 % 10). Since 256 is not a
      // multiple of 10, digits 0 to 5 come up slightly more often.
      for (auto& b : out) b = static_cast<uint8_t>(alphabet_[b % alphabet_.size()]);
    }
    return Error();
  }

 private:
  size_t n_;
  std::string_view alphabet_;
};

// Unix seconds, low 32 bits, big-endian.
class TimestampObf final : public Obf {
 public:
  size_t obfuscatedLen(size_t) const override { return 4; }
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t>, ObfEnv& env) const override {
    uint32_t t = static_cast<uint32_t>(env.unixSeconds);
    // i runs 0..3 with shifts 24, 16, 8 and 0, so 0x5F5E1000 is written as 5F 5E 10 00; a time
    // past 32 bits keeps only its low word.
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(t >> (24 - 8 * i));
    return Error();
  }
};

class DataObf final : public Obf {
 public:
  size_t obfuscatedLen(size_t n) const override { return n; }
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t> in, ObfEnv&) const override {
    // Skips the copy for empty input, whose span may carry a null pointer.
    if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
    return Error();
  }
};

// Standard base64 without padding.
class DataStringObf final : public Obf {
 public:
  // This is the length of unpadded base64: 1 byte gives 2 characters, 2 give 3 and 3 give 4, which
  // is the padded text minus its '=' signs.
  size_t obfuscatedLen(size_t n) const override { return (n * 8 + 5) / 6; }
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t> in, ObfEnv&) const override {
    std::string s = base64Encode(in);
    while (!s.empty() && s.back() == '=') s.pop_back();
    // By the formula above, out.size() equals the length of the stripped string, so the copy takes
    // the whole encoding.
    if (!out.empty()) std::memcpy(out.data(), s.data(), out.size());
    return Error();
  }
};

// The input length as an N-byte big-endian number; higher bytes dropped.
class DataSizeObf final : public Obf {
 public:
  explicit DataSizeObf(size_t n) : n_(n) {}
  size_t obfuscatedLen(size_t) const override { return n_; }
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t> in, ObfEnv&) const override {
    uint64_t v = in.size();
    for (size_t i = 0; i < n_; i++) {
      // Example: 300 input bytes with n_ = 2 give 01 2C, and with n_ = 1 only 2C. Shifting a
      // uint64_t by 64 or more is undefined, so those leading bytes are written as zero instead.
      size_t shift = 8 * (n_ - 1 - i);
      out[i] = shift < 64 ? static_cast<uint8_t>(v >> shift) : 0;
    }
    return Error();
  }

 private:
  size_t n_;
};

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
// Far above any datagram; keeps a typo from allocating gigabytes at every handshake.
constexpr int64_t kMaxCount = 65535;

Result<size_t> parseCount(std::string_view arg) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v, 10);
  // from_chars accepts a leading '-' for int64_t, so negative values reach the sign check below.
  // Trailing text such as "5x" fails the end-pointer test.
  if (arg.empty() || ec == std::errc::invalid_argument || end != arg.data() + arg.size()) {
    return errorf("strconv.Atoi: parsing %q: invalid syntax", std::string(arg));
  }
  if (ec == std::errc::result_out_of_range) {
    return errorf("strconv.Atoi: parsing %q: value out of range", std::string(arg));
  }
  if (v < 0) return errorf("negative count %d", v);
  if (v > kMaxCount) return errorf("count %d above %d", v, kMaxCount);
  return static_cast<size_t>(v);
}

Result<std::unique_ptr<Obf>> buildBytes(std::string_view arg) {
  if (arg.starts_with("0x")) arg.remove_prefix(2);
  if (arg.empty()) return Error("empty argument");
  // "0xab" gives one byte; "0xabc" is rejected here, before decoding.
  if (arg.size() % 2 != 0) return Error("odd amount of symbols");
  auto b = hexDecode(arg);
  if (!b.ok()) return b.error();
  return std::unique_ptr<Obf>(std::make_unique<BytesObf>(std::move(*b)));
}

}  // namespace

bool isObfTag(std::string_view name) {
  for (std::string_view t : {"b", "r", "rc", "rd", "t", "d", "ds", "dz"}) {
    if (name == t) return true;
  }
  return false;
}

Result<std::unique_ptr<Obf>> buildObf(std::string_view name, std::string_view arg) {
  if (name == "b") return buildBytes(arg);
  if (name == "t") return std::unique_ptr<Obf>(std::make_unique<TimestampObf>());
  if (name == "d") return std::unique_ptr<Obf>(std::make_unique<DataObf>());
  if (name == "ds") return std::unique_ptr<Obf>(std::make_unique<DataStringObf>());
  // Every tag that reaches this point takes a count, which is parsed once before the name is
  // matched. The b, t, d and ds tags return earlier and never read a count.
  auto n = parseCount(arg);
  if (!n.ok()) return n.error();
  if (name == "r") return std::unique_ptr<Obf>(std::make_unique<RandObf>(*n, ""));
  if (name == "rc") return std::unique_ptr<Obf>(std::make_unique<RandObf>(*n, kLetters));
  if (name == "rd") return std::unique_ptr<Obf>(std::make_unique<RandObf>(*n, kDigits));
  if (name == "dz") return std::unique_ptr<Obf>(std::make_unique<DataSizeObf>(*n));
  return errorf("unknown tag <%s>", std::string(name));
}

}  // namespace vx::engine
