/*
 * Tests the AllowedIPs longest-prefix table that maps IPv4 and IPv6 prefixes to peers. Peers carry
 * a name, so the fixture's owner() can turn a lookup into that name or "none". The cases cover
 * masking on insert, moving a prefix on reinsertion, exact-match removal, branch nodes appearing
 * and folding, removal by peer, and IPv6 with mapped addresses. A seeded run then compares the
 * table with a linear scan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/allowedips/allowed_ips.h"

namespace vx::engine {
namespace {

struct Peer : AllowedIpsPeer {
  explicit Peer(std::string n) : name(std::move(n)) {}
  std::string name;
};

IpPrefix v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t cidr) {
  return IpPrefix::v4({a, b, c, d}, cidr);
}
std::array<uint8_t, 4> ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

std::string prefixText(const IpPrefix& p) {
  std::string s;
  if (p.len == 4) {
    for (int i = 0; i < 4; i++) s += (i ? "." : "") + std::to_string(p.addr[i]);
  } else {
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 16; i++) s += std::string(1, hex[p.addr[i] >> 4]) + hex[p.addr[i] & 15];
  }
  return s + "/" + std::to_string(p.cidr);
}

std::vector<std::string> entries(const AllowedIPs& t, Peer& p) {
  std::vector<std::string> out;
  t.entriesForPeer(&p, [&](const IpPrefix& pre) {
    out.push_back(prefixText(pre));
    return true;
  });
  return out;
}

class AllowedIpsTest : public ::testing::Test {
 protected:
  const char* owner(std::array<uint8_t, 4> addr) {
    // The table holds base pointers, and the cast back to Peer is valid because every peer the
    // fixture inserts is a Peer.
    auto* p = static_cast<Peer*>(table.lookup(addr));
    return p ? p->name.c_str() : "none";
  }
  Peer a{"a"}, b{"b"}, c{"c"};
  AllowedIPs table;
};

TEST_F(AllowedIpsTest, LongestPrefixWins) {
  table.insert(v4(0, 0, 0, 0, 0), &a);
  table.insert(v4(10, 0, 0, 0, 8), &b);
  table.insert(v4(10, 1, 2, 3, 32), &c);
  struct Case {
    std::array<uint8_t, 4> addr;
    const char* want;
  } cases[] = {
      {ip4(10, 1, 2, 4), "b"}, {ip4(11, 0, 0, 1), "a"}, {ip4(10, 0, 0, 0), "b"},
      {ip4(10, 1, 2, 3), "c"}, {ip4(255, 255, 255, 255), "a"}, {ip4(0, 0, 0, 0), "a"},
  };
  for (const auto& k : cases) EXPECT_STREQ(owner(k.addr), k.want);
  std::array<uint8_t, 16> v6{};
  EXPECT_EQ(table.lookup(v6), nullptr);  // IPv4 entries never match IPv6 addresses
}

TEST_F(AllowedIpsTest, InsertMasksAndListsInOrder) {
  table.insert(v4(10, 1, 2, 3, 8), &a);
  table.insert(v4(192, 168, 7, 255, 23), &a);
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0xff};
  // A /20 keeps 0x20, 0x01 and the high nibble of 0x0d, which is 0. Every later bit is cleared,
  // which gives 2001 followed by zeros.
  table.insert(IpPrefix::v6(v6, 20), &a);
  EXPECT_EQ(entries(table, a), (std::vector<std::string>{
                                   "10.0.0.0/8", "192.168.6.0/23",
                                   "20010000000000000000000000000000/20"}));
  // The callback stops the listing.
  int calls = 0;
  // ++calls is 1 on the first call, so that call returns true. The second call returns false,
  // which stops the listing after two of the three prefixes.
  table.entriesForPeer(&a, [&](const IpPrefix&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST_F(AllowedIpsTest, ReinsertMovesThePrefix) {
  table.insert(v4(10, 0, 0, 0, 8), &a);
  table.insert(v4(10, 0, 0, 0, 8), &b);
  EXPECT_TRUE(entries(table, a).empty());
  EXPECT_EQ(entries(table, b), (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_STREQ(owner(ip4(10, 9, 9, 9)), "b");
}

TEST_F(AllowedIpsTest, RemoveOnlyExactOwnedPrefixes) {
  table.insert(v4(10, 0, 0, 0, 8), &a);
  table.remove(v4(10, 0, 0, 0, 8), &b);   // wrong peer
  table.remove(v4(10, 1, 0, 0, 16), &a);  // covered, not present
  table.remove(v4(10, 0, 0, 0, 7), &a);   // covering, not present
  EXPECT_STREQ(owner(ip4(10, 1, 1, 1)), "a");
  table.remove(v4(10, 0, 0, 0, 8), &a);
  EXPECT_STREQ(owner(ip4(10, 1, 1, 1)), "none");
  EXPECT_TRUE(entries(table, a).empty());
}

TEST_F(AllowedIpsTest, BranchingNodeComesAndGoes) {
  // The two /24s first differ in the low bit of their third byte, so the node where their paths
  // split sits at /23.
  table.insert(v4(10, 0, 0, 0, 24), &a);
  table.insert(v4(10, 0, 1, 0, 24), &b);
  // 10.0.0.0/23 is a branching node without a peer.
  EXPECT_STREQ(owner(ip4(10, 0, 2, 1)), "none");
  EXPECT_STREQ(owner(ip4(10, 0, 0, 9)), "a");
  EXPECT_STREQ(owner(ip4(10, 0, 1, 9)), "b");
  // Inserting the branch's own prefix gives the branching node an owner.
  table.insert(v4(10, 0, 0, 0, 23), &c);
  EXPECT_STREQ(owner(ip4(10, 0, 1, 9)), "b");
  table.remove(v4(10, 0, 0, 0, 23), &c);
  EXPECT_STREQ(owner(ip4(10, 0, 0, 9)), "a");

  table.remove(v4(10, 0, 0, 0, 24), &a);
  EXPECT_STREQ(owner(ip4(10, 0, 0, 9)), "none");
  EXPECT_STREQ(owner(ip4(10, 0, 1, 9)), "b");
  // The trie still takes new neighbours correctly after the branch was folded away.
  table.insert(v4(10, 0, 0, 128, 25), &c);
  EXPECT_STREQ(owner(ip4(10, 0, 0, 200)), "c");
  EXPECT_STREQ(owner(ip4(10, 0, 1, 200)), "b");
}

// The /8 arrives after the longer /16 it covers, so it must be placed above it. Lookups then
// resolve c, a or b by the longest covering prefix.
TEST_F(AllowedIpsTest, CoveringPrefixInsertedAboveExisting) {
  table.insert(v4(10, 1, 0, 0, 16), &a);
  table.insert(v4(10, 0, 0, 0, 8), &b);  // takes the place of the /16 and hangs it below
  table.insert(v4(10, 1, 2, 0, 24), &c);
  EXPECT_STREQ(owner(ip4(10, 1, 2, 3)), "c");
  EXPECT_STREQ(owner(ip4(10, 1, 3, 3)), "a");
  EXPECT_STREQ(owner(ip4(10, 2, 3, 3)), "b");
  table.remove(v4(10, 1, 0, 0, 16), &a);  // a node with one child: the child moves up
  EXPECT_STREQ(owner(ip4(10, 1, 2, 3)), "c");
  EXPECT_STREQ(owner(ip4(10, 1, 3, 3)), "b");
}

TEST_F(AllowedIpsTest, RemoveByPeerAndEdgeLengths) {
  table.removeByPeer(&a);  // nothing to remove
  table.insert(v4(0, 0, 0, 0, 0), &a);
  table.insert(v4(10, 0, 0, 1, 32), &a);
  table.insert(v4(10, 0, 0, 2, 32), &b);
  table.insert(v4(172, 16, 0, 0, 12), &a);
  EXPECT_STREQ(owner(ip4(10, 0, 0, 1)), "a");
  EXPECT_STREQ(owner(ip4(10, 0, 0, 2)), "b");
  EXPECT_STREQ(owner(ip4(10, 0, 0, 3)), "a");  // only the /0
  table.removeByPeer(&a);
  EXPECT_TRUE(entries(table, a).empty());
  EXPECT_STREQ(owner(ip4(10, 0, 0, 2)), "b");
  EXPECT_STREQ(owner(ip4(10, 0, 0, 1)), "none");
  EXPECT_STREQ(owner(ip4(172, 16, 0, 1)), "none");
}

TEST_F(AllowedIpsTest, Ipv6AndMappedAddresses) {
  std::array<uint8_t, 16> net{0x20, 0x01, 0x0d, 0xb8};
  table.insert(IpPrefix::v6({}, 0), &a);
  table.insert(IpPrefix::v6(net, 32), &b);
  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  table.insert(IpPrefix::v6(mapped, 128), &c);
  std::array<uint8_t, 16> inNet = net;
  inNet[15] = 1;
  EXPECT_EQ(table.lookup(inNet), &b);
  EXPECT_EQ(table.lookup(mapped), &c);
  EXPECT_EQ(table.lookup(ip4(10, 0, 0, 1)), nullptr);  // the mapped form lives in IPv6
  std::array<uint8_t, 16> other{0xfe, 0x80};
  EXPECT_EQ(table.lookup(other), &a);
}

TEST(AllowedIps, ManyPeersAgainstALinearScan) {
  // A seeded spread of prefixes checked against the obvious longest-match scan.
  std::vector<std::unique_ptr<Peer>> peers;  // outlive the table
  AllowedIPs table;
  std::vector<std::pair<IpPrefix, Peer*>> truth;
  uint32_t x = 12345;
  auto next = [&x] { return x = x * 1664525u + 1013904223u; };
  for (int i = 0; i < 300; i++) {
    peers.push_back(std::make_unique<Peer>(std::to_string(i)));
    uint32_t addr = next() & 0x0FFFFFFF;
    uint8_t cidr = static_cast<uint8_t>(4 + next() % 29);
    auto p = IpPrefix::v4({uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)},
                          cidr);
    table.insert(p, peers.back().get());
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined; for example,
    // cidr 20 gives the mask 0xFFFFF000.
    uint32_t mask = cidr ? ~uint32_t(0) << (32 - cidr) : 0;
    bool replaced = false;
    for (auto& [q, owner] : truth) {
      uint32_t qa = uint32_t(q.addr[0]) << 24 | q.addr[1] << 16 | q.addr[2] << 8 | q.addr[3];
      // An equal-length prefix with the same masked bits is the same entry, so the model only
      // reassigns its owner, as the table does.
      if (q.cidr == cidr && (qa & mask) == (addr & mask)) owner = peers.back().get(), replaced = true;
    }
    if (!replaced) truth.push_back({p, peers.back().get()});
    // Every third insertion removes a random live entry from both the table and the model, using
    // swap-and-pop in the model.
    if (i % 3 == 0) {  // remove an older one now and then
      auto& victim = truth[next() % truth.size()];
      table.remove(victim.first, victim.second);
      victim = truth.back();
      truth.pop_back();
    }
  }
  for (int i = 0; i < 20000; i++) {
    uint32_t addr = next() & 0x0FFFFFFF;
    Peer* want = nullptr;
    int best = -1;
    for (auto& [q, owner] : truth) {
      uint32_t qa = uint32_t(q.addr[0]) << 24 | q.addr[1] << 16 | q.addr[2] << 8 | q.addr[3];
      uint32_t mask = q.cidr ? ~uint32_t(0) << (32 - q.cidr) : 0;
      if ((qa & mask) == (addr & mask) && q.cidr > best) best = q.cidr, want = owner;
    }
    std::array<uint8_t, 4> a{uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    ASSERT_EQ(table.lookup(a), want) << i;
  }
}

}  // namespace
}  // namespace vx::engine
