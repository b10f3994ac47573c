/*
 * Maps IP prefixes to peers and answers longest-prefix lookups, using one binary trie per address
 * family in which each node stores a masked prefix and the index of the next bit, the one that
 * picks its child. insert, remove and removeByPeer take the exclusive lock, while lookup and
 * entriesForPeer take the shared one. Every node that owns a prefix is also linked into its peer's
 * trieEntries_ list through a stored list iterator. That link lets removeByPeer and entriesForPeer
 * reach a peer's prefixes without walking the trie. Nodes without a peer are branch points created
 * when two prefixes diverge.
 */
#include "engine/allowedips/allowed_ips.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

namespace vx::engine {

// A trie node owns its children, and keeps back-links to its owning slot and parent so that
// removal can splice it out without searching.
struct TrieNode {
  AllowedIpsPeer* peer = nullptr;
  std::unique_ptr<TrieNode> child[2];
  // Where the reference to this node lives: a parent's child slot or the table's root slot.
  std::unique_ptr<TrieNode>* parentSlot = nullptr;
  TrieNode* parentNode = nullptr;
  uint8_t parentBitType = 2;  // 0 or 1: child slot of parentNode; 2: root
  // Prefix length in bits; the node's bits beyond it are zeroed by maskSelf.
  uint8_t cidr = 0;
  // Byte and bit shift of bit number cidr, the first bit past the prefix, which choose reads to
  // pick a child. For cidr 20 they are byte 2 and shift 3.
  uint8_t bitAtByte = 0;
  uint8_t bitAtShift = 0;
  // Address length in bytes, 4 or 16; it selects the comparison width in commonBits.
  uint8_t len = 4;
  std::array<uint8_t, 16> bits{};
  // Valid only while inPeerList is true; it lets the node be erased from its peer's list in
  // constant time.
  std::list<TrieNode*>::iterator perPeerElem;
  bool inPeerList = false;
};

namespace {

uint64_t loadBe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
uint32_t loadBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Counts the leading bits a and b share, with the XOR of big-endian words. Equal IPv4 addresses
// give 32 and equal IPv6 addresses give 128, since the second 64-bit half is consulted only when
// the first is identical.
unsigned commonBits(const uint8_t* a, const uint8_t* b, size_t len) {
  if (len == 4) {
    uint32_t x = loadBe32(a) ^ loadBe32(b);
    return std::countl_zero(x);
  }
  uint64_t x = loadBe64(a) ^ loadBe64(b);
  if (x != 0) return std::countl_zero(x);
  return 64 + std::countl_zero(loadBe64(a + 8) ^ loadBe64(b + 8));
}

// Bit number n.cidr of addr, MSB first: 0 selects child[0] and 1 selects child[1].
int choose(const TrieNode& n, const uint8_t* addr) { return (addr[n.bitAtByte] >> n.bitAtShift) & 1; }

// Keeps the first cidr bits. For cidr 20, byte 2 gets keep = 4, and 0xFF00 >> 4 truncated to a
// byte is 0xF0. Bytes past the prefix get keep = 0, which gives mask 0x00.
void maskSelf(TrieNode& n) {
  for (size_t i = 0; i < n.len; i++) {
    int keep = std::clamp(int(n.cidr) - int(i) * 8, 0, 8);
    n.bits[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
}

std::unique_ptr<TrieNode> makeNode(AllowedIpsPeer* peer, const uint8_t* addr, size_t len,
                                   uint8_t cidr) {
  auto n = std::make_unique<TrieNode>();
  n->peer = peer;
  n->len = static_cast<uint8_t>(len);
  std::memcpy(n->bits.data(), addr, len);
  n->cidr = cidr;
  n->bitAtByte = cidr / 8;
  n->bitAtShift = 7 - (cidr % 8);
  maskSelf(*n);
  return n;
}

// Moves ownership into slot and records the back-links that removeNode later follows; bitType 2
// marks a root slot.
void place(std::unique_ptr<TrieNode> node, std::unique_ptr<TrieNode>* slot, TrieNode* parent,
           uint8_t bitType) {
  node->parentSlot = slot;
  node->parentNode = parent;
  node->parentBitType = bitType;
  *slot = std::move(node);
}

// True when addr lies inside the node's prefix; a /0 node matches every address.
bool matches(const TrieNode& n, const uint8_t* addr) {
  return commonBits(n.bits.data(), addr, n.len) >= n.cidr;
}

// The deepest node whose prefix contains (addr, cidr) with a length up to cidr; exact when its
// length equals cidr.
std::pair<TrieNode*, bool> nodePlacement(TrieNode* root, const uint8_t* addr, uint8_t cidr) {
  TrieNode* parent = nullptr;
  // Descends only while the node's prefix is no longer than cidr and contains addr, so the node
  // returned is the closest existing ancestor-or-self.
  for (TrieNode* node = root; node && node->cidr <= cidr && matches(*node, addr);) {
    parent = node;
    if (parent->cidr == cidr) return {parent, true};
    node = node->child[choose(*node, addr)].get();
  }
  return {parent, false};
}

void appendToPeer(std::list<TrieNode*>& list, TrieNode* node) {
  node->perPeerElem = list.insert(list.end(), node);
  node->inPeerList = true;
}

}  // namespace

IpPrefix IpPrefix::v4(std::array<uint8_t, 4> a, uint8_t cidr) {
  IpPrefix p;
  std::copy(a.begin(), a.end(), p.addr.begin());
  p.len = 4;
  // Out-of-range lengths are clamped, so /40 becomes /32.
  p.cidr = std::min<uint8_t>(cidr, 32);
  return p;
}

IpPrefix IpPrefix::v6(std::array<uint8_t, 16> a, uint8_t cidr) {
  IpPrefix p;
  p.addr = a;
  p.len = 16;
  p.cidr = std::min<uint8_t>(cidr, 128);
  return p;
}

AllowedIPs::AllowedIPs() = default;

AllowedIPs::~AllowedIPs() {
  // Peers may outlive the table: take every node out of its owner's list first.
  auto unlink = [](auto& self, TrieNode* n) -> void {
    if (!n) return;
    // Erases each node from its peer's list so that the peer's list holds no pointer into nodes
    // freed when the unique_ptrs go.
    if (n->peer && n->inPeerList) n->peer->trieEntries_.erase(n->perPeerElem);
    self(self, n->child[0].get());
    self(self, n->child[1].get());
  };
  unlink(unlink, ipv4_.get());
  unlink(unlink, ipv6_.get());
}

void AllowedIPs::insert(const IpPrefix& prefix, AllowedIpsPeer* peer) {
  std::unique_lock lock(mutex_);
  std::unique_ptr<TrieNode>* rootSlot = prefix.len == 4 ? &ipv4_ : &ipv6_;
  const uint8_t* addr = prefix.addr.data();
  const uint8_t cidr = prefix.cidr;

  // An empty family: the prefix becomes the root.
  if (!*rootSlot) {
    auto n = makeNode(peer, addr, prefix.len, cidr);
    appendToPeer(peer->trieEntries_, n.get());
    place(std::move(n), rootSlot, nullptr, 2);
    return;
  }
  auto [parent, exact] = nodePlacement(rootSlot->get(), addr, cidr);
  // Same prefix already present, possibly as a peerless branch: the node is taken from its old
  // peer's list and appended to the end of the new peer's list.
  if (exact) {
    if (parent->peer && parent->inPeerList) parent->peer->trieEntries_.erase(parent->perPeerElem);
    parent->peer = peer;
    appendToPeer(peer->trieEntries_, parent);
    return;
  }

  auto node = makeNode(peer, addr, prefix.len, cidr);
  TrieNode* newNode = node.get();
  appendToPeer(peer->trieEntries_, newNode);

  std::unique_ptr<TrieNode>* downSlot = rootSlot;
  uint8_t downBitType = 2;
  if (parent) {
    int bit = choose(*parent, addr);
    downSlot = &parent->child[bit];
    downBitType = static_cast<uint8_t>(bit);
    // The covering node has a free slot on addr's side, so the new node simply hangs there.
    if (!*downSlot) {
      place(std::move(node), downSlot, parent, downBitType);
      return;
    }
  }
  TrieNode* down = downSlot->get();
  // Shared bits between the occupant of the slot and the new prefix, capped at cidr.
  const uint8_t c = static_cast<uint8_t>(
      std::min<unsigned>(cidr, commonBits(down->bits.data(), addr, prefix.len)));

  if (c == cidr) {
    // The new prefix covers `down`: hang it below the new node, which takes its place.
    int bit = choose(*newNode, down->bits.data());
    place(std::move(*downSlot), &newNode->child[bit], newNode, static_cast<uint8_t>(bit));
    place(std::move(node), downSlot, parent, downBitType);
    return;
  }
  auto branch = makeNode(nullptr, newNode->bits.data(), prefix.len, c);
  TrieNode* b = branch.get();
  int downBit = choose(*b, down->bits.data());
  int newBit = choose(*b, newNode->bits.data());
  place(std::move(*downSlot), &b->child[downBit], b, static_cast<uint8_t>(downBit));
  place(std::move(node), &b->child[newBit], b, static_cast<uint8_t>(newBit));
  place(std::move(branch), downSlot, parent, downBitType);
}

struct TrieOps {
  // Gives the free function removeNode, which is not a friend, access to the peer's private list.
  static std::list<TrieNode*>& entries(AllowedIpsPeer* peer) { return peer->trieEntries_; }
};

namespace {

// Takes a prefix-owning node out of the trie, folding away what it leaves redundant.
void removeNode(TrieNode* node) {
  if (node->inPeerList) TrieOps::entries(node->peer).erase(node->perPeerElem);
  node->inPeerList = false;
  node->peer = nullptr;
  if (node->child[0] && node->child[1]) return;  // stays as a branching node

  std::unique_ptr<TrieNode>* slot = node->parentSlot;
  TrieNode* parent = node->parentNode;
  const uint8_t bitType = node->parentBitType;
  // Holds the node alive until return. only is a reference into it and must be moved out before
  // the node is freed.
  std::unique_ptr<TrieNode> self = std::move(*slot);
  std::unique_ptr<TrieNode>& only = self->child[0] ? self->child[0] : self->child[1];
  if (only) {
    place(std::move(only), slot, parent, bitType);
    return;
  }
  // A root leaf, or a leaf under a peer-owning parent, needs nothing more; the parent keeps its
  // single remaining child.
  if (bitType == 2 || parent->peer) return;
  // The parent was a branching node and now has one child: that child takes its place.
  std::unique_ptr<TrieNode> other = std::move(parent->child[bitType ^ 1]);
  std::unique_ptr<TrieNode>* parentSlot = parent->parentSlot;
  TrieNode* grand = parent->parentNode;
  const uint8_t parentType = parent->parentBitType;
  // The emptied branch is kept alive by discarded until the end of the function, because parent
  // and its fields were read beforehand.
  std::unique_ptr<TrieNode> discarded = std::move(*parentSlot);
  if (other) place(std::move(other), parentSlot, grand, parentType);
}

}  // namespace

void AllowedIPs::remove(const IpPrefix& prefix, AllowedIpsPeer* peer) {
  std::unique_lock lock(mutex_);
  TrieNode* root = (prefix.len == 4 ? ipv4_ : ipv6_).get();
  auto [node, exact] = nodePlacement(root, prefix.addr.data(), prefix.cidr);
  // A null peer, a missing prefix or a prefix owned by another peer leaves the table unchanged. An
  // empty root yields {nullptr, false}, so node is never dereferenced.
  if (!peer || !exact || node->peer != peer) return;
  removeNode(node);
}

void AllowedIPs::removeByPeer(AllowedIpsPeer* peer) {
  std::unique_lock lock(mutex_);
  auto& list = peer->trieEntries_;
  for (auto it = list.begin(); it != list.end();) {
    // The iterator is advanced before removeNode, since removeNode erases this very element from
    // the list.
    TrieNode* node = *it++;
    removeNode(node);
  }
}

AllowedIpsPeer* AllowedIPs::lookup(std::span<const uint8_t> address) const {
  std::shared_lock lock(mutex_);
  const TrieNode* node = (address.size() == 4 ? ipv4_ : ipv6_).get();
  if (address.size() != 4 && address.size() != 16) return nullptr;
  AllowedIpsPeer* found = nullptr;
  while (node && matches(*node, address.data())) {
    if (node->peer) found = node->peer;
    // A full-length node (/32 gives bitAtByte 4) has no next bit to read, so the descent stops
    // there.
    if (node->bitAtByte == address.size()) break;
    node = node->child[choose(*node, address.data())].get();
  }
  return found;
}

void AllowedIPs::entriesForPeer(AllowedIpsPeer* peer,
                                const std::function<bool(const IpPrefix&)>& fn) const {
  std::shared_lock lock(mutex_);
  for (const TrieNode* node : peer->trieEntries_) {
    IpPrefix p;
    p.len = node->len;
    p.cidr = node->cidr;
    std::memcpy(p.addr.data(), node->bits.data(), node->len);
    if (!fn(p)) return;
  }
}

}  // namespace vx::engine
