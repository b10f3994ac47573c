#pragma once
// Session index table: a 32-bit index names either a handshake in progress or an established
// keypair of a peer.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "engine/noise/keypair.h"
#include "engine/wire/classify.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

class HandshakePeer;
struct Handshake;

struct IndexTableEntry {
  std::shared_ptr<HandshakePeer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable : public SessionIndexLookup {
 public:
  explicit IndexTable(RandomSource& rnd = systemRandom()) : random_(rnd) {}

  // Draws random indices until a free one is found (0 is not excluded).
  Result<uint32_t> newIndexForHandshake(std::shared_ptr<HandshakePeer> peer, Handshake* handshake);
  // The entry of `index` now names the keypair instead of the handshake.
  void swapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void remove(uint32_t index);
  // Removes the entry only while it still names this handshake, so a stale index can never take
  // out another session's entry.
  void removeHandshake(uint32_t index, const Handshake* handshake);
  // All empty when absent.
  IndexTableEntry lookup(uint32_t index) const;
  bool hasKeypair(uint32_t index) const override;
  size_t size() const;

 private:
  RandomSource& random_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint32_t, IndexTableEntry> table_;
};

// Removes a keypair's index from the table (nothing for none).
void deleteKeypair(IndexTable& table, const std::shared_ptr<Keypair>& keypair);

}  // namespace vx::engine
