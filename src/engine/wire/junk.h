#pragma once
// Junk datagrams sent in front of each handshake initiation.

#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "engine/wire/obfuscation.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

// Size of one junk datagram: min + r, r uniform in [0, max - min) (32-bit wrap), 0 when equal.
uint32_t junkSize(uint32_t min, uint32_t max, RandomSource& rnd);
// One datagram per unit of junk.count, with secure random contents.
Result<std::vector<Bytes>> junkPackets(const Obfuscation& obf, RandomSource& rnd = systemRandom());

}  // namespace vx::engine
