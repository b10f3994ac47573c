/*
 * Maps each message kind to its header range and its prefix padding, and keeps the signature slots
 * behind a mutex.
 */
#include "engine/wire/obfuscation.h"

namespace vx::engine {

UintRange HeaderRanges::forKind(MessageKind kind) const {
  switch (kind) {
    case kKindInitiation: return init.load();
    case kKindResponse: return response.load();
    case kKindCookieReply: return cookie.load();
    case kKindTransport: return transport.load();
    // Unknown kinds get a default-constructed range rather than an error.
    default: return UintRange();
  }
}

uint32_t PrefixPaddings::forKind(MessageKind kind) const {
  switch (kind) {
    case kKindInitiation: return init.load(std::memory_order_relaxed);
    case kKindResponse: return response.load(std::memory_order_relaxed);
    case kKindCookieReply: return cookie.load(std::memory_order_relaxed);
    case kKindTransport: return transport.load(std::memory_order_relaxed);
    default: return 0;
  }
}

void SignatureSlots::set(size_t slot, std::shared_ptr<const ObfChain> chain) {
  std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for slot 5 or above. The pointer is replaced under the lock, so
  // get returns either the old chain or the new one whole.
  slots_.at(slot) = std::move(chain);
}

std::shared_ptr<const ObfChain> SignatureSlots::get(size_t slot) const {
  std::lock_guard lock(mutex_);
  return slots_.at(slot);
}

}  // namespace vx::engine
