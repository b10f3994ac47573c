#pragma once
// Working out what a received datagram is, before any cryptography: its kind from its length
// and the header value at each kind's prefix offset, with live transport sessions winning ties.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "engine/wire/messages.h"
#include "engine/wire/obfuscation.h"

namespace vx::engine {

using HeaderMask = std::array<uint8_t, 4>;

// Whether a session index names a live keypair (the index table answers this).
class SessionIndexLookup {
 public:
  virtual ~SessionIndexLookup() = default;
  virtual bool hasKeypair(uint32_t index) const = 0;
};

struct PacketClass {
  uint32_t size = 0;  // 148, 92, 64, 32 or 0
  MessageKind kind = kKindUnknown;
  uint32_t prefix = 0;
  friend bool operator==(const PacketClass&, const PacketClass&) = default;
};

// The first kind that matches, in the order initiation, response, cookie reply, transport.
PacketClass determinePacketTypeAndPadding(const Obfuscation& obf, std::span<const uint8_t> datagram,
                                          HeaderMask mask);

// True when the datagram reads as a transport message whose receiver index names a live keypair.
bool isLiveTransport(const Obfuscation& obf, std::span<const uint8_t> datagram, HeaderMask mask,
                     const SessionIndexLookup& sessions);

// The receive-side steps in full: too short, header mask, classification, the live-transport
// override, then unmasking in place. `message` is the bare message (fixed size for handshake
// kinds, everything after the prefix for transport).
struct ClassifiedDatagram {
  MessageKind kind = kKindUnknown;
  uint32_t prefix = 0;
  bool tooShort = false;  // dropped without a log line
  std::span<uint8_t> message;
};
// Fails only when the header cipher cannot be made ("Failed to initialize header cipher").
Result<ClassifiedDatagram> classifyDatagram(const Obfuscation& obf, std::span<uint8_t> datagram,
                                            const SessionIndexLookup& sessions);

}  // namespace vx::engine
