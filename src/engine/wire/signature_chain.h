#pragma once
// Signature packet chains: a template of tags that fixes the bytes of one datagram sent before
// each handshake initiation. "<b 0x0102><t>" gives 01 02 and four bytes of the Unix time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

// What an obfuscator may draw on while filling its bytes.
struct ObfEnv {
  RandomSource& random;
  int64_t unixSeconds;
};

class Obf {
 public:
  virtual ~Obf() = default;
  virtual size_t obfuscatedLen(size_t inputLen) const = 0;
  // `out` is exactly obfuscatedLen(input.size()) bytes.
  virtual Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t> input, ObfEnv& env) const = 0;
};

class ObfChain {
 public:
  ObfChain(std::string spec, std::vector<std::unique_ptr<Obf>> obfs);
  const std::string& spec() const { return spec_; }
  size_t obfuscatedLen(size_t inputLen) const;
  Error obfuscate(std::span<uint8_t> out, std::span<const uint8_t> input, ObfEnv& env) const;
  // One signature datagram (empty input).
  Result<Bytes> datagram(ObfEnv& env) const;

 private:
  std::string spec_;
  std::vector<std::unique_ptr<Obf>> obfs_;
};

// Parses a template. No tag at all gives a null chain and no error; parse errors are joined one
// per line.
Result<std::shared_ptr<const ObfChain>> newObfChain(std::string_view text);

}  // namespace vx::engine
