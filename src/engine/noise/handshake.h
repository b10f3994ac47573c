#pragma once
// Per-peer Noise handshake state. Every field is guarded by `mutex`.

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "engine/noise/kdf.h"
#include "engine/noise/keys.h"
#include "engine/tai64n/tai64n.h"

namespace vx::engine {

class IndexTable;

enum HandshakeState : uint32_t {
  kHandshakeZeroed = 0,
  kHandshakeInitiationCreated = 1,
  kHandshakeInitiationConsumed = 2,
  kHandshakeResponseCreated = 3,
  kHandshakeResponseConsumed = 4,
};
// "handshakeZeroed" .. "handshakeResponseConsumed", else "Handshake(UNKNOWN:%d)".
std::string handshakeStateName(uint32_t state);

inline constexpr auto kHandshakeFloodInterval = std::chrono::milliseconds(20);

struct Handshake {
  mutable std::shared_mutex mutex;
  uint32_t state = kHandshakeZeroed;
  Hash32 hash{};
  Hash32 chainKey{};
  NoisePresharedKey presharedKey;
  NoisePrivateKey localEphemeral;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic;
  NoisePublicKey remoteEphemeral;
  std::array<uint8_t, kKeySize> precomputedStaticStatic{};
  Timestamp lastTimestamp;
  WallTime lastInitiationConsumption{};
  WallTime lastSentHandshake{};

  // Zeroes the ephemeral keys, chain key and hash, frees the local index, returns to zeroed.
  // The caller holds the write lock.
  void clearLocked(IndexTable& table);
};

// The device's static identity, guarded by its own lock (taken before any handshake lock).
struct StaticIdentity {
  mutable std::shared_mutex mutex;
  NoisePrivateKey privateKey;
  NoisePublicKey publicKey;
};

}  // namespace vx::engine
