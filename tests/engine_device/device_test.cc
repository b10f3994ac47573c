// One engine at a time: configuration protocol, lifecycle, staging, inner-packet checks and
// adapter events.

#include <gtest/gtest.h>

#include "engine/device/inner_packet.h"
#include "engine/replay/replay_filter.h"
#include "engine_fixture.h"

namespace vx::engine::testing {
namespace {

// A fresh device prints only the default header values 1 to 4 and the two flags at 0, in this
// order.
const std::string kFreshGet = "h1=1\nh2=2\nh3=3\nh4=4\nrandom_trailers=0\ndisable_cookies=0\n";

// Each test gets its own Node and the key of another peer; peerLine opens a peer section for that
// key.
struct DeviceTest : ::testing::Test {
  Node n{"t"};
  NoisePublicKey other = publicKeyOf(newPrivateKey().value());
  std::string peerLine() { return "public_key=" + other.hex() + "\n"; }
};

TEST_F(DeviceTest, FreshDevicePrintsOnlyDefaults) {
  EXPECT_EQ(n.device->ipcGet().value(), kFreshGet);
}

// Every refused line gives an IPCError. The code is -71 when the line has no key=value form and
// -22 in every other case here, and the text carries both the code and the reason.
TEST_F(DeviceTest, ConfigurationErrorsCarryCodeAndText) {
  struct Case {
    std::string input;
    int64_t code;
    std::string text;  // the whole text, or its beginning when it ends in "…"
  } cases[] = {
      {"listen_port\n", -71, "IPC error -71: failed to parse line \"listen_port\""},
      {"jc=3\nfoo=1\n", -22, "IPC error -22: invalid UAPI device key: foo"},
      {"h1=5\nh2=5\n", -22, "IPC error -22: failed to merge with device: headers must not overlap"},
      {"header_protection_key=" + std::string(63, '0') + "1\ns1=0\n", -22,
       "IPC error -22: failed to merge with device: S1 must be more then 12 to use "
       "headerProtection"},
      {"private_key=abc\n", -22, "IPC error -22: failed to set private_key: …"},
      {"listen_port=70000\n", -22, "IPC error -22: failed to parse listen_port: …"},
      {"fwmark=x\n", -22, "IPC error -22: invalid fwmark: …"},
      {"replace_peers=1\n", -22, "IPC error -22: failed to set replace_peers, invalid value: 1"},
      {"jmax=-1\n", -22, "IPC error -22: failed to parse jmax: …"},
      {"s3=65536\n", -22, "IPC error -22: failed to parse s3: …"},
      {"h1=5-3\n", -22, "IPC error -22: failed to parse H1: wrong range specified"},
      {"h4=1-2-3\n", -22, "IPC error -22: failed to parse H4: wrong format"},
      {"rekey_timeout=x\n", -22, "IPC error -22: failed to parse rekey timeout: …"},
      {"max_handshake_attempts=9-1\n", -22,
       "IPC error -22: failed to parse max handshake attempts: wrong range specified"},
      {"random_trailers=yes\n", -22, "IPC error -22: failed to parse random trailers: …"},
      {"disable_cookies=2\n", -22, "IPC error -22: failed to parse disable cookies: …"},
      {"public_key=zz\n", -22, "IPC error -22: failed to get peer by public key: …"},
      {"PEER protocol_version=2\n", -22, "IPC error -22: invalid protocol version: 2"},
      {"PEER jc=1\n", -22, "IPC error -22: invalid UAPI peer key: jc"},
      {"PEER remove=yes\n", -22, "IPC error -22: failed to set remove, invalid value: yes"},
      {"PEER update_only=1\n", -22, "IPC error -22: failed to set update only, invalid value: 1"},
      {"PEER endpoint=nowhere\n", -22, "IPC error -22: failed to set endpoint nowhere: …"},
      {"PEER allowed_ip=10.0.0.0/33\n", -22, "IPC error -22: failed to set allowed ip: …"},
      {"PEER replace_allowed_ips=false\n", -22,
       "IPC error -22: failed to replace allowedips, invalid value: false"},
      {"PEER persistent_keepalive_interval=a\n", -22,
       "IPC error -22: failed to set persistent keepalive interval: …"},
      {"PEER preshared_key=00\n", -22, "IPC error -22: failed to set preshared key: …"},
  };
  for (auto& c : cases) {
    // A new Node for each case, so no earlier case's state reaches the next.
    Node fresh{"e"};
    std::string input = c.input;
    // The "PEER " prefix is replaced by a peer section for other, so the key after it is read as a
    // peer key.
    if (input.rfind("PEER ", 0) == 0) input = peerLine() + input.substr(5);
    Error err = fresh.device->ipcSet(input);
    ASSERT_TRUE(err) << c.input;
    auto* ipc = err.find<IPCError>();
    ASSERT_NE(ipc, nullptr) << c.input;
    EXPECT_EQ(ipc->code, c.code) << c.input;
    // An expected text ending in U+2026 asks only for a prefix match.
    const std::string ellipsis = "\u2026";
    if (c.text.size() > ellipsis.size() &&
        c.text.compare(c.text.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      std::string head = c.text.substr(0, c.text.size() - ellipsis.size());
      EXPECT_EQ(err.text().substr(0, head.size()), head) << c.input;
      // A prefix match must still be followed by more text, the reason from the underlying parser.
      EXPECT_GT(err.text().size(), head.size()) << c.input;
    } else {
      EXPECT_EQ(err.text(), c.text) << c.input;
    }
    // The device logs each refused operation with an "E " prefix and the same text.
    EXPECT_TRUE(fresh.log.has("E " + err.text())) << c.input;
  }
}

// Lines before a failing line stay applied: jc=3 holds although foo is unknown.
TEST_F(DeviceTest, FailedLinesLeaveEarlierLinesAndRefusedMergesLeaveValues) {
  EXPECT_TRUE(n.device->ipcSet("jc=3\nfoo=1\n"));
  EXPECT_EQ(n.getValue("jc"), "3");

  // The overlapping headers are refused at the merge, so h1 and h2 keep their defaults 1 and 2.
  EXPECT_TRUE(n.device->ipcSet("h1=5\nh2=5\n"));
  EXPECT_EQ(n.getValue("h1"), "1");
  EXPECT_EQ(n.getValue("h2"), "2");

  // The padding check fails after the ranges are stored; paddings and key stay as they were.
  EXPECT_TRUE(
      n.device->ipcSet("h1=10-20\ns1=4\nheader_protection_key=" + std::string(64, 'a') + "\n"));
  EXPECT_EQ(n.getValue("h1"), "10-20");
  // An empty result means the key is absent from the get output, as on a fresh device.
  EXPECT_EQ(n.getValue("s1"), "");
  EXPECT_EQ(n.getValue("header_protection_key"), "");

  // A failing line discards the pending group.
  EXPECT_TRUE(n.device->ipcSet("s2=30\nbogus\n"));
  EXPECT_EQ(n.getValue("s2"), "");
}

// Output follows the input order for device keys, and booleans written "True" and "t" print as 1.
// In the peer block, protocol_version moves up after preshared_key, and the handshake time and
// byte counters appear as zeros.
TEST_F(DeviceTest, GetPrintsEveryKeyInOrder) {
  NoisePrivateKey sk = newPrivateKey().value();
  std::string hp = std::string(62, '0') + "ab";
  std::string psk = std::string(63, '0') + "7";
  std::string config =
      "private_key=" + sk.hex() +
      "\nfwmark=7\njc=4\njmin=10\njmax=50\ns1=12\ns2=13\ns3=14\n"
      "s4=15\nh1=100-200\nh2=300\nh3=400-401\nh4=500-600\ni1=<b 0x01>\ni3=<r 8>\n"
      "header_protection_key=" +
      hp +
      "\ncontent_padding_addition=4-8\nrekey_after_time=100\n"
      "rekey_timeout=3-7\nreject_after_time=100-200\nkeepalive_timeout=5-15\n"
      "max_handshake_attempts=9\nrandom_trailers=True\ndisable_cookies=t\n" +
      peerLine() + "preshared_key=" + psk +
      "\nendpoint=[fe80::1%3]:443\n"
      "persistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\nallowed_ip=fd00::5/128\n"
      "protocol_version=1\n";
  ASSERT_FALSE(n.device->ipcSet(config));
  std::string expected =
      "private_key=" + sk.hex() +
      "\nfwmark=7\njc=4\njmin=10\njmax=50\ns1=12\ns2=13\ns3=14\n"
      "s4=15\nh1=100-200\nh2=300\nh3=400-401\nh4=500-600\ni1=<b 0x01>\ni3=<r 8>\n"
      "header_protection_key=" +
      hp +
      "\ncontent_padding_addition=4-8\nrekey_after_time=100\n"
      "rekey_timeout=3-7\nreject_after_time=100-200\nkeepalive_timeout=5-15\n"
      "max_handshake_attempts=9\nrandom_trailers=1\ndisable_cookies=1\n"
      "public_key=" +
      other.hex() + "\npreshared_key=" + psk +
      "\nprotocol_version=1\n"
      "endpoint=[fe80::1%3]:443\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
      "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\n"
      "allowed_ip=fd00::5/128\n";
  EXPECT_EQ(n.device->ipcGet().value(), expected);
  // Derived timings follow the ranges.
  EXPECT_EQ(n.device->rejectAfterTime(), std::chrono::seconds(200));
  auto nh = n.device->newHandshakeTimeout();
  // For these ranges the new-handshake timeout falls between 18 and 22 s.
  EXPECT_GE(nh, std::chrono::seconds(18));
  EXPECT_LE(nh, std::chrono::seconds(22));
}

// A "-" in front of an allowed_ip removes that prefix from the peer and logs the removal; the
// other prefix stays.
TEST_F(DeviceTest, PeerSectionEdits) {
  ASSERT_FALSE(n.device->ipcSet(peerLine() + "allowed_ip=10.0.0.0/8\nallowed_ip=10.2.0.0/16\n"));
  ASSERT_FALSE(n.device->ipcSet(peerLine() + "allowed_ip=-10.0.0.0/8\n"));
  auto text = n.device->ipcGet().value();
  EXPECT_EQ(text.find("allowed_ip=10.0.0.0/8"), std::string::npos);
  EXPECT_NE(text.find("allowed_ip=10.2.0.0/16"), std::string::npos);
  EXPECT_TRUE(n.log.has("V " + peerText(other) + " - UAPI: Removing allowedip"));

  // update_only does not create a peer, and leaves an existing one alone.
  NoisePublicKey third = publicKeyOf(newPrivateKey().value());
  // update_only with an unknown key adds no peer.
  ASSERT_FALSE(n.device->ipcSet("public_key=" + third.hex() + "\nupdate_only=true\n"));
  EXPECT_EQ(n.device->lookupPeerTyped(third), nullptr);
  ASSERT_FALSE(n.device->ipcSet(peerLine() + "update_only=true\n"));
  EXPECT_NE(n.device->lookupPeerTyped(other), nullptr);

  // A section for the device's own key is checked but changes nothing.
  NoisePrivateKey sk = newPrivateKey().value();
  ASSERT_FALSE(n.device->ipcSet("private_key=" + sk.hex() + "\n"));
  ASSERT_FALSE(
      n.device->ipcSet("public_key=" + publicKeyOf(sk).hex() + "\nallowed_ip=1.0.0.0/8\n"));
  // The allowed_ip in that section did not create a peer.
  EXPECT_EQ(n.device->lookupPeerTyped(publicKeyOf(sk)), nullptr);

  // An i1 without any tag clears the slot.
  ASSERT_FALSE(n.device->ipcSet("i1=<b 0x01>\n"));
  ASSERT_FALSE(n.device->ipcSet("i1=plain\n"));
  EXPECT_EQ(n.getValue("i1"), "");

  // The empty line ends the operation; the rest is not read.
  ASSERT_FALSE(n.device->ipcSet("jc=1\n\njc=2\n"));
  EXPECT_EQ(n.getValue("jc"), "1");

  // remove=true deletes the peer named by the section.
  ASSERT_FALSE(n.device->ipcSet(peerLine() + "remove=true\n"));
  EXPECT_EQ(n.device->lookupPeerTyped(other), nullptr);
}

// Setting a private key whose public key belongs to a configured peer removes that peer; other
// peers stay.
TEST_F(DeviceTest, NewPrivateKeyRemovesPeerWithThatPublicKey) {
  NoisePrivateKey sk = newPrivateKey().value();
  ASSERT_FALSE(n.device->ipcSet("public_key=" + publicKeyOf(sk).hex() + "\n" + peerLine()));
  ASSERT_FALSE(n.device->ipcSet("private_key=" + sk.hex() + "\n"));
  EXPECT_EQ(n.device->lookupPeerTyped(publicKeyOf(sk)), nullptr);
  EXPECT_NE(n.device->lookupPeerTyped(other), nullptr);
}

TEST_F(DeviceTest, LifecycleStatesAndLogs) {
  ASSERT_FALSE(n.device->up());
  // Counting lines before the second up shows that it logs nothing.
  size_t lines = n.log.lines.size();
  ASSERT_FALSE(n.device->up());
  EXPECT_EQ(n.log.lines.size(), lines);
  EXPECT_TRUE(n.log.has("V Interface state was down, requested up, now up"));

  auto dup = n.device->newPeer(other);
  ASSERT_TRUE(dup.ok());
  // A key that is already present is refused with "adding existing peer".
  EXPECT_EQ(n.device->newPeer(other).error().text(), "adding existing peer");

  n.device->close();
  EXPECT_TRUE(n.device->wait().closed());
  // A second close adds no line: "Device closed" appears once.
  n.device->close();
  EXPECT_EQ(n.log.count("V Device closed"), 1u);
  // up after close returns no error; it only logs that the request was ignored.
  EXPECT_FALSE(n.device->up());
  EXPECT_TRUE(n.log.has("V Interface closed, ignored requested state up"));
  // newPeer on a closed device fails with "device closed".
  EXPECT_EQ(n.device->newPeer(publicKeyOf(newPrivateKey().value())).error().text(),
            "device closed");
  // A state value with no name prints as deviceState(n).
  EXPECT_EQ(deviceStateName(7), "deviceState(7)");
}

// A peer added while the device is down is not running; it starts with up and stops with down.
TEST_F(DeviceTest, PeerAddedWhileDownStartsWithDevice) {
  ASSERT_FALSE(n.device->ipcSet(peerLine()));
  auto peer = n.device->lookupPeerTyped(other);
  EXPECT_FALSE(peer->isRunning());
  ASSERT_FALSE(n.device->up());
  EXPECT_TRUE(peer->isRunning());
  ASSERT_FALSE(n.device->down());
  EXPECT_FALSE(peer->isRunning());
}

// The UDP window resets only when the endpoint address changes. The same address keeps 1400, and a
// new one drops it back to 500.
TEST_F(DeviceTest, RoamingResetsWindowOnlyForNewAddress) {
  auto peer = n.device->newPeer(other).value();
  auto bind = n.device->bind();
  peer->setEndpointFromPacket(bind->parseEndpoint("192.0.2.1:1000").value());
  peer->udpWindow.raise(1400);
  peer->setEndpointFromPacket(bind->parseEndpoint("192.0.2.1:1000").value());
  EXPECT_EQ(peer->udpWindow.load(), 1400u);
  peer->setEndpointFromPacket(bind->parseEndpoint("192.0.2.9:1000").value());
  EXPECT_EQ(peer->udpWindow.load(), 500u);
  EXPECT_EQ(peer->endpoint()->dstToString(), "192.0.2.9:1000");
  // With roaming disabled, a packet from a new address leaves the endpoint as it was.
  peer->setDisableRoaming(true);
  peer->setEndpointFromPacket(bind->parseEndpoint("192.0.2.7:1000").value());
  EXPECT_EQ(peer->endpoint()->dstToString(), "192.0.2.9:1000");
}

// 200 packets go to a peer with no endpoint, and staging keeps only the newest 128, dropping the
// oldest 72.
TEST_F(DeviceTest, StagingKeepsNewest128) {
  // No endpoint: no handshake can complete, so every packet stays staged.
  ASSERT_FALSE(n.device->ipcSet(peerLine() + "allowed_ip=10.9.0.0/16\n"));
  ASSERT_FALSE(n.device->up());
  for (int i = 0; i < 200; ++i) {
    auto p = ipv4Packet({10, 8, 0, 1}, {10, 9, 0, 1}, 40);
    // Byte 30 carries the packet's index, so the order can be read back.
    p[30] = static_cast<uint8_t>(i);
    n.host->inject(p);
  }
  auto peer = n.device->lookupPeerTyped(other);
  // Waits until the adapter has handed over every injected packet; the short pause then gives the
  // last ones time to reach staging.
  ASSERT_TRUE(eventually([&] { return n.host->pendingCount() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(peer->queue.staged.size(), 128u);
  std::vector<int> order;
  while (auto c = peer->queue.staged.tryRecv()) {
    for (auto* e : (*c)->elems) order.push_back(e->packet()[30]);
    // Each drained container goes back to the device pool.
    n.device->putOutboundContainer(*c);
  }
  ASSERT_EQ(order.size(), 128u);
  // The survivors are 72 to 199, in arrival order.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(order[i], 72 + i);
  // A packet for nobody is dropped without a line; an unknown version is named.
  n.host->inject(ipv4Packet({10, 8, 0, 1}, {192, 0, 2, 1}, 40));
  n.host->inject(Bytes{0x50, 0, 0, 0});
  EXPECT_TRUE(eventually([&] { return n.log.has("V Received packet with unknown IP version"); }));
  // Staging was drained above, and neither stray packet was added to it.
  EXPECT_EQ(peer->queue.staged.size(), 0u);
}

// A keypair one message short of kRejectAfterMessages is installed as current under the keypairs
// mutex, then two packets are staged and sent.
TEST_F(DeviceTest, ExhaustedKeypairSendsBackOverflowAndStartsHandshake) {
  ASSERT_FALSE(n.device->ipcSet(peerLine() + "allowed_ip=10.9.0.0/16\n"));
  ASSERT_FALSE(n.device->up());
  auto peer = n.device->lookupPeerTyped(other);
  auto kp = std::make_shared<Keypair>();
  kp->created = systemClock().now();
  // One below the limit leaves exactly one usable counter.
  kp->sendNonce.store(kRejectAfterMessages - 1);
  {
    std::unique_lock lk(peer->keypairs().mutex);
    peer->keypairs().current = kp;
  }
  auto* c = n.device->pool.outboundContainers.get();
  for (uint8_t tag : {1, 2}) {
    auto* e = n.device->newOutboundElement();
    // The packet starts kTransportHeaderSize bytes into the buffer, leaving room for the header in
    // front of it.
    e->packetOffset = kTransportHeaderSize;
    e->packetLen = 40;
    // The first packet byte tags each element, so the leftover can be told apart.
    e->buffer->at(e->packetOffset) = tag;
    c->elems.push_back(e);
  }
  peer->stagePackets(c);
  peer->sendStagedPackets();
  // The first element took the last usable counter; the second waits for a new session.
  ASSERT_EQ(peer->queue.staged.size(), 1u);
  auto back = peer->queue.staged.tryRecv();
  ASSERT_EQ((*back)->elems.size(), 1u);
  // The leftover is the second packet, tag 2.
  EXPECT_EQ((*back)->elems[0]->packet()[0], 2);
  n.device->putOutboundContainer(*back);
  // The counter now reads kRejectAfterMessages, so the keypair has no counter left.
  EXPECT_EQ(kp->sendNonce.load(), kRejectAfterMessages);
  // Running out of counters starts a new handshake.
  EXPECT_TRUE(eventually(
      [&] { return n.log.has("V " + peerText(other) + " - Sending handshake initiation"); }));
}

// v4 builds a packet led by 0x45 with the total length big-endian in bytes 2 and 3. v6 leads with
// 0x60 and puts the payload length in bytes 4 and 5.
TEST(InnerPacket, LengthAndVersionChecks) {
  auto v4 = [](size_t total, size_t actual) {
    Bytes p(actual, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    return p;
  };
  auto v6 = [](size_t payload, size_t actual) {
    Bytes p(actual, 0);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    return p;
  };
  // Both an empty plaintext and 48 zero bytes count as keepalives. A v4 total below 20 is refused
  // even when enough bytes follow. A v6 packet needs 40 header bytes plus its payload, so payload
  // 20 gives 60 and payload 8 gives 48, while 65535 would need 65575 bytes, far more than 64.
  struct Case {
    const char* name;
    Bytes plain;
    InnerPacket::Verdict verdict;
    // Bytes kept once padding is cut; checked only for kValid.
    size_t length;
  } cases[] = {
      {"empty keepalive", {}, InnerPacket::kKeepalive, 0},
      {"padded keepalive", Bytes(48, 0), InnerPacket::kKeepalive, 0},
      {"v4 exact", v4(60, 60), InnerPacket::kValid, 60},
      {"v4 padding cut", v4(60, 64), InnerPacket::kValid, 60},
      {"v4 longer than plaintext", v4(65, 64), InnerPacket::kBadLength, 0},
      {"v4 total below header", v4(19, 64), InnerPacket::kBadLength, 0},
      {"v4 short", v4(19, 19), InnerPacket::kBadLength, 0},
      {"v6 exact", v6(20, 60), InnerPacket::kValid, 60},
      {"v6 padding cut", v6(8, 64), InnerPacket::kValid, 48},
      {"v6 longer than plaintext", v6(25, 64), InnerPacket::kBadLength, 0},
      {"v6 payload near 16-bit limit", v6(65535, 64), InnerPacket::kBadLength, 0},
      {"v6 short", v6(0, 39), InnerPacket::kBadLength, 0},
      {"version 5", Bytes{0x50, 1, 2}, InnerPacket::kBadVersion, 0},
  };
  for (auto& c : cases) {
    auto r = checkInnerPacket(c.plain);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    if (c.verdict == InnerPacket::kValid) {
      EXPECT_EQ(r.length, c.length) << c.name;
    }
  }
}

// The filter takes a counter up to 8128 below the highest seen. After 10000, 1872 passes once and
// is then a replay, and 1871 is too old.
TEST(ReplayWindow, AcceptsUpTo8128Behind) {
  ReplayFilter f;
  f.reset();
  ASSERT_TRUE(f.validateCounter(10000, kRejectAfterMessages));
  EXPECT_FALSE(f.validateCounter(10000 - 8129, kRejectAfterMessages));
  EXPECT_TRUE(f.validateCounter(10000 - 8128, kRejectAfterMessages));
  EXPECT_FALSE(f.validateCounter(10000 - 8128, kRejectAfterMessages));
  // A counter equal to the limit is refused.
  EXPECT_FALSE(f.validateCounter(kRejectAfterMessages, kRejectAfterMessages));
}

TEST(AdapterEvents, MtuUpdatesAreCapped) {
  Node n{"m"};
  n.tun->forceMTU(9000);
  // A forced MTU of 9000 is stored as 1984 and logged as capped.
  ASSERT_TRUE(eventually([&] { return n.device->mtu() == 1984; }));
  EXPECT_TRUE(
      eventually([&] { return n.log.has("V MTU updated: 1984 (too large, capped at 1984)"); }));
  n.tun->forceMTU(9100);  // stored as 1984 again: nothing to log
  n.tun->forceMTU(1280);
  ASSERT_TRUE(eventually([&] { return n.log.has("V MTU updated: 1280"); }));
  // Only two MTU lines: the 9100 event logged nothing.
  EXPECT_EQ(n.log.countContaining("MTU updated"), 2u);
}

}  // namespace
}  // namespace vx::engine::testing
