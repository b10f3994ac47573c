/*
 * Maps random 32-bit indices to a peer and either its handshake in progress or its established
 * keypair. A handshake gets its index from newIndexForHandshake. swapIndexForKeypair moves that
 * same index over to the keypair, and remove or removeHandshake drop it. One shared mutex guards
 * the map: lookups share it, while changes take it exclusively.
 */
#include "engine/noise/index_table.h"

#include <mutex>

namespace vx::engine {

Result<uint32_t> IndexTable::newIndexForHandshake(std::shared_ptr<HandshakePeer> peer,
                                                  Handshake* handshake) {
  while (true) {
    uint8_t raw[4];
    if (Error err = random_.secureFill(raw)) return err;
    uint32_t index = loadLe32(raw);
    {
      // The shared check skips the write lock when the index is already taken. It is repeated
      // under the write lock because another thread may claim the index in between.
      std::shared_lock lock(mutex_);
      if (table_.count(index)) continue;
    }
    std::unique_lock lock(mutex_);
    if (table_.count(index)) continue;
    table_[index] = IndexTableEntry{std::move(peer), handshake, nullptr};
    return index;
  }
}

void IndexTable::swapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.keypair = std::move(keypair);
  it->second.handshake = nullptr;
}

void IndexTable::remove(uint32_t index) {
  IndexTableEntry dropped;  // released outside the lock: it may hold the last peer reference
  std::unique_lock lock(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  dropped = std::move(it->second);
  table_.erase(it);
  lock.unlock();
}

void IndexTable::removeHandshake(uint32_t index, const Handshake* handshake) {
  IndexTableEntry dropped;
  std::unique_lock lock(mutex_);
  auto it = table_.find(index);
  // An entry that already holds a keypair is never removed here, even when its handshake pointer
  // matches, as with a null `handshake`.
  if (it == table_.end() || it->second.handshake != handshake || it->second.keypair) return;
  dropped = std::move(it->second);
  table_.erase(it);
  lock.unlock();
}

IndexTableEntry IndexTable::lookup(uint32_t index) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(index);
  // Returns a copy, so its shared pointers stay valid after the lock is released.
  return it == table_.end() ? IndexTableEntry{} : it->second;
}

bool IndexTable::hasKeypair(uint32_t index) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(index);
  return it != table_.end() && it->second.keypair != nullptr;
}

size_t IndexTable::size() const {
  std::shared_lock lock(mutex_);
  return table_.size();
}

void deleteKeypair(IndexTable& table, const std::shared_ptr<Keypair>& keypair) {
  // A null keypair leaves the table untouched.
  if (keypair) table.remove(keypair->localIndex);
}

}  // namespace vx::engine
