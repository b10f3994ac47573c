#pragma once
// Sealing and opening transport messages in place in a message buffer.

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "engine/noise/keypair.h"
#include "engine/wire/obfuscation.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

// `buffer` holds the inner packet at [s4 + 16, s4 + 16 + packetLen); `padding` zero bytes are
// appended, the prefix filled, the header written (type picked from the transport range) and
// protected. Returns the datagram length (from byte 0 to the end of the tag).
Result<size_t> sealTransportDatagram(const Obfuscation& obf, std::span<uint8_t> buffer,
                                     uint32_t s4, size_t packetLen, size_t padding,
                                     const Keypair& keypair, uint64_t counter,
                                     RandomSource& rnd = systemRandom());

// `message` is the unmasked transport message (header, content, tag). Opens it in place and
// returns the plaintext (content with the sender's padding), or nothing when the tag fails.
std::optional<std::span<uint8_t>> openTransportMessage(const Keypair& keypair,
                                                       std::span<uint8_t> message);

}  // namespace vx::engine
