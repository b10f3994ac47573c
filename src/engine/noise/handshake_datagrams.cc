/*
 * Builds the bytes sent for the three handshake messages. Each function serialises its message
 * into a fixed-size array and adds the matching padding setting from `obf` to get the size. It
 * then draws a trailer length and passes everything to buildHandshakeDatagram. Initiation and
 * response pass a callback so the peer's CookieGenerator writes MAC1 and MAC2 into the bytes being
 * built. The cookie reply passes none.
 */
#include "engine/noise/handshake_datagrams.h"

#include "engine/wire/datagram.h"

namespace vx::engine {

Result<Bytes> initiationDatagram(const Obfuscation& obf, const MessageInitiation& msg,
                                 CookieGenerator& generator, const UdpWindow& window,
                                 RandomSource& rnd) {
  std::array<uint8_t, kInitiationSize> bytes{};
  msg.serialize(bytes);
  // Widened to 64 bits before the addition so the sum cannot wrap. A padding of 16 gives 164 for
  // the 148-byte initiation.
  uint64_t size = uint64_t(obf.paddings.init.load(std::memory_order_relaxed)) + kInitiationSize;
  int64_t trailer = peerRandomTrailer(obf, window, size, rnd);
  return buildHandshakeDatagram(obf, kKindInitiation, bytes, trailer,
                                [&generator](std::span<uint8_t> m) { generator.addMacs(m); }, rnd);
}

Result<Bytes> responseDatagram(const Obfuscation& obf, const MessageResponse& msg,
                               CookieGenerator& generator, const UdpWindow& window,
                               RandomSource& rnd) {
  std::array<uint8_t, kResponseSize> bytes{};
  msg.serialize(bytes);
  uint64_t size = uint64_t(obf.paddings.response.load(std::memory_order_relaxed)) + kResponseSize;
  int64_t trailer = peerRandomTrailer(obf, window, size, rnd);
  return buildHandshakeDatagram(obf, kKindResponse, bytes, trailer,
                                [&generator](std::span<uint8_t> m) { generator.addMacs(m); }, rnd);
}

Result<Bytes> cookieReplyDatagram(const Obfuscation& obf, const MessageCookieReply& reply,
                                  RandomSource& rnd) {
  std::array<uint8_t, kCookieReplySize> bytes{};
  reply.serialize(bytes);
  uint64_t size = uint64_t(obf.paddings.cookie.load(std::memory_order_relaxed)) + kCookieReplySize;
  // A cookie reply has no peer window, so its trailer follows the device-wide rule instead.
  int64_t trailer = deviceRandomTrailer(obf, size, rnd);
  return buildHandshakeDatagram(obf, kKindCookieReply, bytes, trailer, nullptr, rnd);
}

}  // namespace vx::engine
