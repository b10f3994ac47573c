// Two engines in one process, joined by loopback UDP, each on an in-memory adapter.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/random.h"
#include "engine_fixture.h"

namespace vx::engine::testing {
namespace {

const char* kObfuscation =
    "jc=3\njmin=40\njmax=70\n"
    "s1=15\ns2=18\ns3=21\ns4=12\n"
    "h1=100-200\nh2=300-400\nh3=500-600\nh4=700-800\n"
    "i1=<b 0xc0ffee><r 16><t>\ni2=<b 0x0102><rc 8><rd 4>\n"
    "header_protection_key="
    "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100\n"
    "random_trailers=true\n"
    "content_padding_addition=4-20\n";

struct Pair : ::testing::Test {
  Node a{"a"}, b{"b"};

  void configure(const std::string& shared) {
    ASSERT_FALSE(a.device->ipcSet("private_key=" + a.sk.hex() + "\nlisten_port=0\n" + shared))
        << "a";
    ASSERT_FALSE(b.device->ipcSet("private_key=" + b.sk.hex() + "\nlisten_port=0\n" + shared))
        << "b";
    ASSERT_FALSE(a.device->up());
    ASSERT_FALSE(b.device->up());
    ASSERT_NE(a.port(), 0);
    ASSERT_NE(b.port(), 0);
    ASSERT_FALSE(a.device->ipcSet(sprintf(
        "public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=10.0.0.2/32\n", b.pk.hex(), b.port())));
    ASSERT_FALSE(b.device->ipcSet(sprintf(
        "public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=10.0.0.1/32\n", a.pk.hex(), a.port())));
  }

  // A packet from a to b and one back; each must arrive unchanged.
  void exchange(size_t size, uint8_t fill) {
    Bytes ab = ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, size, fill);
    a.host->inject(ab);
    auto got = b.host->takeWritten(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << "a to b";
    EXPECT_EQ(*got, ab);
    Bytes ba = ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, size + 1, fill + 1);
    b.host->inject(ba);
    got = a.host->takeWritten(std::chrono::seconds(10));
    ASSERT_TRUE(got.has_value()) << "b to a";
    EXPECT_EQ(*got, ba);
  }
};

TEST_F(Pair, DefaultsCarryPacketsBothWays) {
  configure("");
  exchange(84, 1);
  exchange(1400, 2);
  EXPECT_TRUE(a.log.has("V " + peerText(b.pk) + " - Received handshake response"));
  EXPECT_TRUE(b.log.has("V " + peerText(a.pk) + " - Received handshake initiation"));
  EXPECT_NE(a.getValue("last_handshake_time_sec"), "0");
  EXPECT_NE(a.getValue("rx_bytes"), "0");
  EXPECT_NE(b.getValue("tx_bytes"), "0");
}

TEST_F(Pair, EveryObfuscationMeasureAtOnce) {
  configure(kObfuscation);
  exchange(84, 3);
  exchange(1300, 4);
  // The three junk datagrams in front of the initiation end at classification on the responder.
  EXPECT_GE(b.log.count("V Received message with unknown type"), 3u);
}

TEST_F(Pair, ShortKeepaliveTimeoutSendsPassiveKeepalive) {
  configure("keepalive_timeout=1\n");
  exchange(84, 5);
  // b received data and has nothing to send back: after a second it sends a keepalive.
  a.host->inject(ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 60));
  ASSERT_TRUE(b.host->takeWritten(std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] {
    return b.log.has("V " + peerText(a.pk) + " - Sending keepalive packet") &&
           a.log.has("V " + peerText(b.pk) + " - Receiving keepalive packet");
  }));
}

TEST_F(Pair, ShortRekeyAfterTimeRekeysOnSend) {
  // The initiation pacing (the low bound of rekey_timeout) must not hold the rekey back.
  configure("rekey_after_time=2\nrekey_timeout=1\n");
  exchange(84, 6);
  EXPECT_EQ(a.log.count("V " + peerText(b.pk) + " - Received handshake response"), 1u);
  // After 2 s the initiator's next data send starts a new handshake; traffic keeps flowing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  exchange(84, 7);
  EXPECT_TRUE(eventually(
      [&] { return a.log.count("V " + peerText(b.pk) + " - Received handshake response") == 2; }));
  exchange(84, 8);
}

TEST_F(Pair, GarbageFromTheNetworkIsDroppedWithoutHarm) {
  configure(kObfuscation);
  exchange(84, 10);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(b.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Every length around the message sizes, with random bytes and with plausible headers.
  for (size_t len = 0; len < 700; len += 1) {
    Bytes junk(len);
    if (len) (void)secureRandom(junk);
    if (len >= 4 && len % 3 == 0) junk[0] = 4, junk[1] = junk[2] = junk[3] = 0;
    sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  Bytes big(2100, 0x11);
  sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
  exchange(84, 11);
  exchange(1300, 12);
}

TEST_F(Pair, DownUpForcesNewHandshake) {
  configure("");
  exchange(84, 8);
  // A new initiation within the timestamp granularity (~16 ms) would read as a replay.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t before = a.log.count("V " + peerText(b.pk) + " - Sending handshake initiation");
  ASSERT_FALSE(a.device->down());
  ASSERT_FALSE(a.device->up());
  // The port is kept across reopening, so b's endpoint for a is still right.
  exchange(84, 9);
  EXPECT_EQ(a.log.count("V " + peerText(b.pk) + " - Sending handshake initiation"), before + 1);
}

}  // namespace
}  // namespace vx::engine::testing
