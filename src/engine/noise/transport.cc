/*
 * Builds and opens transport datagrams in place: sealing fills a random prefix of s4 bytes,
 * zero-pads, writes the header, encrypts the packet over itself and then protects the header;
 * opening decrypts the content after the header without copying.
 */
#include "engine/noise/transport.h"

#include <cstring>

#include "engine/wire/messages.h"

namespace vx::engine {

Result<size_t> sealTransportDatagram(const Obfuscation& obf, std::span<uint8_t> buffer,
                                     uint32_t s4, size_t packetLen, size_t padding,
                                     const Keypair& keypair, uint64_t counter, RandomSource& rnd) {
  // Fixed cost around the plaintext: the random prefix, the transport header and the AEAD tag.
  const size_t overhead = size_t(s4) + kTransportHeaderSize + kAeadTagSize;
  if (overhead + packetLen > buffer.size()) return Error("transport message does not fit the buffer");
  // Padding is a disguise, never a reason to drop: it shrinks to what the buffer holds.
  padding = std::min(padding, buffer.size() - overhead - packetLen);
  const size_t plainLen = packetLen + padding;
  const size_t total = overhead + plainLen;

  if (Error err = rnd.secureFill(buffer.first(s4))) return err;
  uint8_t* plain = buffer.data() + s4 + kTransportHeaderSize;
  if (padding) std::memset(plain + packetLen, 0, padding);
  writeTransportHeader(buffer.subspan(s4), obf.headers.transport.load().pickOne(rnd),
                       keypair.remoteIndex, counter);
  // The ciphertext overwrites the plaintext; any length other than plaintext plus tag counts as
  // failure.
  if (keypair.send.seal(counter, {plain, plainLen}, plain) != plainLen + kAeadTagSize) {
    return Error("transport seal failed");
  }
  // Runs after sealing, over the finished datagram, given the header's offset and length.
  if (Error err = applyHeaderProtection(obf.headerProtection, buffer.first(total), s4,
                                        kTransportHeaderSize)) {
    return err;
  }
  return total;
}

std::optional<std::span<uint8_t>> openTransportMessage(const Keypair& keypair,
                                                       std::span<uint8_t> message) {
  if (message.size() < kTransportMinSize) return std::nullopt;
  TransportHeader header = readTransportHeader(message);
  std::span<uint8_t> sealed = message.subspan(kTransportHeaderSize);
  // Opens in place, so the returned count trims the tag off the decrypted content.
  auto n = keypair.receive.open(header.counter, sealed, sealed.data());
  if (!n) return std::nullopt;
  return sealed.first(*n);
}

}  // namespace vx::engine
