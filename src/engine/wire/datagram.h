#pragma once
// Assembling outgoing handshake datagrams: random prefix, message, MACs, header protection and
// trailer, in that order.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "engine/wire/messages.h"
#include "engine/wire/obfuscation.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

using AddMacsFn = std::function<void(std::span<uint8_t> message)>;

// `message` is the serialised message (148, 92 or 64 bytes); `trailer` below 0 means none;
// `addMacs` (may be empty, as for cookie replies) runs over the message bytes in the datagram
// before header protection.
Result<Bytes> buildHandshakeDatagram(const Obfuscation& obf, MessageKind kind,
                                     std::span<const uint8_t> message, int64_t trailer,
                                     const AddMacsFn& addMacs, RandomSource& rnd = systemRandom());

// The signature datagrams i1..i5 in order, skipping empty slots.
Result<std::vector<Bytes>> signatureDatagrams(const Obfuscation& obf, int64_t unixSeconds,
                                              RandomSource& rnd = systemRandom());

}  // namespace vx::engine
