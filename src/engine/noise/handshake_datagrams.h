#pragma once
// The three handshake send sites' datagrams, byte for byte: random prefix, message, MACs,
// header protection and trailer. The device sends them; nothing here touches a socket.

#include "base/encoding.h"
#include "base/error.h"
#include "engine/noise/cookie.h"
#include "engine/wire/messages.h"
#include "engine/wire/obfuscation.h"
#include "engine/wire/padding.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

// Prefix S1, the 148 bytes with MAC1/MAC2 from the peer's generator, protection, and a trailer
// bounded by the peer's window.
Result<Bytes> initiationDatagram(const Obfuscation& obf, const MessageInitiation& msg,
                                 CookieGenerator& generator, const UdpWindow& window,
                                 RandomSource& rnd = systemRandom());
// The same with S2 and 92 bytes.
Result<Bytes> responseDatagram(const Obfuscation& obf, const MessageResponse& msg,
                               CookieGenerator& generator, const UdpWindow& window,
                               RandomSource& rnd = systemRandom());
// Prefix S3, the 64-byte reply (no MACs), protection and the device-level trailer.
Result<Bytes> cookieReplyDatagram(const Obfuscation& obf, const MessageCookieReply& reply,
                                  RandomSource& rnd = systemRandom());

}  // namespace vx::engine
