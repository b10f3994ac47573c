/*
 * Builds outgoing handshake datagrams with their random prefix, MACs, header protection and
 * trailer, and collects the signature datagrams from the configured chains.
 */
#include "engine/wire/datagram.h"

#include <cstring>

namespace vx::engine {

Result<Bytes> buildHandshakeDatagram(const Obfuscation& obf, MessageKind kind,
                                     std::span<const uint8_t> message, int64_t trailer,
                                     const AddMacsFn& addMacs, RandomSource& rnd) {
  const size_t s = obf.paddings.forKind(kind);
  const size_t t = trailer > 0 ? static_cast<size_t>(trailer) : 0;
  // Layout is s random prefix bytes, the message, then t trailer bytes; a trailer of 0 or below
  // adds none.
  Bytes d(s + message.size() + t);
  std::span<uint8_t> all(d);
  // The prefix must be random before protection runs, because the header cipher takes its nonce
  // from the datagram's first 12 bytes.
  if (Error err = rnd.secureFill(all.first(s))) return err;
  std::span<uint8_t> msg = all.subspan(s, message.size());
  std::memcpy(msg.data(), message.data(), message.size());
  if (addMacs) addMacs(msg);
  // The trailer is still zero here; it is filled after protection and never masked.
  if (Error err = applyHeaderProtection(obf.headerProtection, all, s, message.size())) return err;
  if (Error err = rnd.secureFill(all.subspan(s + message.size()))) return err;
  return d;
}

Result<std::vector<Bytes>> signatureDatagrams(const Obfuscation& obf, int64_t unixSeconds,
                                              RandomSource& rnd) {
  std::vector<Bytes> out;
  ObfEnv env{rnd, unixSeconds};
  // Slots are read in order 0..4, and an empty slot is skipped. Any chain failure aborts the whole
  // set.
  for (size_t i = 0; i < kSignatureSlots; i++) {
    auto chain = obf.ipackets.get(i);
    if (!chain) continue;
    auto d = chain->datagram(env);
    if (!d.ok()) return d.error();
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace vx::engine
