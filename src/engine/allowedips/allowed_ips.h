#pragma once
// Allowed-IPs table: a path-compressed binary trie per address family mapping prefixes to peers,
// with each peer's nodes also kept in a list on the peer so they can be listed and removed
// without walking the trie.

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <shared_mutex>
#include <span>

namespace vx::engine {

class AllowedIPs;
struct TrieNode;
struct TrieOps;

// The part of a peer the table owns: the list of the peer's nodes, in insertion order. A peer
// type derives from this (or holds it) and passes itself to the table. A peer is taken out of
// the table (removeByPeer) before it is destroyed; the table itself may go first.
class AllowedIpsPeer {
 public:
  AllowedIpsPeer() = default;
  AllowedIpsPeer(const AllowedIpsPeer&) = delete;
  AllowedIpsPeer& operator=(const AllowedIpsPeer&) = delete;
  virtual ~AllowedIpsPeer() = default;

 private:
  friend class AllowedIPs;
  friend struct TrieOps;
  std::list<TrieNode*> trieEntries_;
};

struct IpPrefix {
  std::array<uint8_t, 16> addr{};  // network order; the first 4 bytes for IPv4
  uint8_t len = 4;                 // address length: 4 or 16
  uint8_t cidr = 0;
  std::span<const uint8_t> bytes() const { return {addr.data(), len}; }
  static IpPrefix v4(std::array<uint8_t, 4> a, uint8_t cidr);
  static IpPrefix v6(std::array<uint8_t, 16> a, uint8_t cidr);
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Re-inserting an existing prefix moves it to `peer`.
  void insert(const IpPrefix& prefix, AllowedIpsPeer* peer);
  // Only an exact prefix owned by `peer` is removed.
  void remove(const IpPrefix& prefix, AllowedIpsPeer* peer);
  void removeByPeer(AllowedIpsPeer* peer);
  // Longest-prefix match; `address` is 4 or 16 bytes. Null when nothing matches.
  AllowedIpsPeer* lookup(std::span<const uint8_t> address) const;
  // Calls back with each of the peer's prefixes in insertion order until it returns false.
  void entriesForPeer(AllowedIpsPeer* peer, const std::function<bool(const IpPrefix&)>& fn) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<TrieNode> ipv4_;
  std::unique_ptr<TrieNode> ipv6_;
};

}  // namespace vx::engine
