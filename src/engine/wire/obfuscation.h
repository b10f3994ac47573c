#pragma once
// The device's obfuscation settings. Every field is read atomically at each use, so the data
// path takes no lock; the configuration code writes them.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/wire/header_protection.h"
#include "engine/wire/messages.h"
#include "engine/wire/signature_chain.h"
#include "engine/wire/uint_range.h"

namespace vx::engine {

struct JunkSettings {
  std::atomic<uint32_t> min{0};
  std::atomic<uint32_t> max{0};
  std::atomic<uint32_t> count{0};
};

struct HeaderRanges {
  AtomicUintRange init{UintRange::fromUint32(1, 1)};
  AtomicUintRange cookie{UintRange::fromUint32(3, 3)};
  AtomicUintRange response{UintRange::fromUint32(2, 2)};
  AtomicUintRange transport{UintRange::fromUint32(4, 4)};
  UintRange forKind(MessageKind kind) const;  // zero range for unknown kinds
};

struct PrefixPaddings {
  std::atomic<uint32_t> init{0};
  std::atomic<uint32_t> response{0};
  std::atomic<uint32_t> cookie{0};
  std::atomic<uint32_t> transport{0};
  uint32_t forKind(MessageKind kind) const;
};

inline constexpr size_t kSignatureSlots = 5;

// The five signature chain slots i1..i5; a slot is replaced whole.
class SignatureSlots {
 public:
  void set(size_t slot, std::shared_ptr<const ObfChain> chain);
  std::shared_ptr<const ObfChain> get(size_t slot) const;

 private:
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<const ObfChain>, kSignatureSlots> slots_;
};

struct Obfuscation {
  JunkSettings junk;
  HeaderRanges headers;
  PrefixPaddings paddings;
  SignatureSlots ipackets;
  HeaderProtection headerProtection;
  std::atomic<bool> randomTrailers{false};
  AtomicUintRange contentPaddingAddition;
  std::atomic<bool> disableCookies{false};
};

}  // namespace vx::engine
