/*
 * Exercises StdNetBind and its endpoints on real loopback UDP sockets: endpoint text parsing and
 * printing, the byte form, destination equality, one port shared by the IPv4 and IPv6 sockets,
 * close waking a blocked receive, pinning sockets to an interface and blackholing a family. portOf
 * asks the kernel which port a socket is bound to, and receiveOne pulls a single datagram through
 * a ReceiveFunc so tests can compare payload and sender.
 */
#include "engine/conn/std_net_bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "base/format.h"

namespace vx::engine::conn {
namespace {

TEST(StdNetEndpoint, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1:443", "192.0.2.1:443"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[fe80::1%3]:443", "[fe80::1%3]:443"},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1"},
      {"192.0.2.1", nullptr},
      {"192.0.2.1:65536", nullptr},
      {"192.0.2.1:-1", nullptr},
      {"2001:db8::1:80", nullptr},  // IPv6 needs brackets
      {"[192.0.2.1]:80", nullptr},
      {"example.com:80", nullptr},  // no name resolution
      {"[fe80::1%]:80", nullptr},
  };
  // Refused inputs must fail; accepted ones must print back unchanged, including a zone given by
  // number or by name.
  for (const auto& c : cases) {
    auto ep = parseStdNetEndpoint(c.in);
    if (!c.out) {
      EXPECT_FALSE(ep.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.in << ": " << ep.error().text();
    EXPECT_EQ(ep.value()->dstToString(), c.out);
  }
}

TEST(StdNetEndpoint, DstToBytesPutsPortLowByteFirst) {
  // Address bytes come first, then the port low byte first: 443 is 0x01bb, so 0xbb, 0x01. With a
  // zone, its text sits between the 16 address bytes and the port, hence 19 bytes.
  EXPECT_EQ(parseStdNetEndpoint("192.0.2.1:443").value()->dstToBytes(),
            (Bytes{0xc0, 0x00, 0x02, 0x01, 0xbb, 0x01}));
  Bytes v6 = parseStdNetEndpoint("[fe80::1%3]:443").value()->dstToBytes();
  ASSERT_EQ(v6.size(), 16u + 1 + 2);
  EXPECT_EQ(v6[0], 0xfe);
  EXPECT_EQ(v6[16], '3');
  EXPECT_EQ(v6[17], 0xbb);
  EXPECT_EQ(v6[18], 0x01);
}

TEST(StdNetEndpoint, SameDestination) {
  auto a = parseStdNetEndpoint("127.0.0.1:1000").value();
  EXPECT_TRUE(a->sameDestination(*parseStdNetEndpoint("127.0.0.1:1000").value()));
  EXPECT_FALSE(a->sameDestination(*parseStdNetEndpoint("127.0.0.1:1001").value()));
  EXPECT_FALSE(a->sameDestination(*parseStdNetEndpoint("127.0.0.2:1000").value()));
}

// The port sits at different places in sockaddr_in and sockaddr_in6, so the family picks the cast;
// zeroed storage that getsockname left untouched yields 0.
uint16_t portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

struct Received {
  Bytes data;
  EndpointPtr from;
};

// One buffer per call, so each call yields at most one datagram, trimmed to sizes[0].
Received receiveOne(ReceiveFunc& f) {
  unsigned char buf[2016];
  std::span<unsigned char> bufs[1] = {std::span(buf)};
  size_t sizes[1] = {};
  EndpointPtr eps[1];
  auto n = f.fn(bufs, sizes, eps);
  EXPECT_TRUE(n.ok()) << n.error().text();
  return {Bytes(buf, buf + sizes[0]), eps[0]};
}

TEST(StdNetBind, OpensBothFamiliesOnOnePortAndCarriesDatagrams) {
  StdNetBind a, b;
  auto ra = a.open(0);
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_NE(ra->port, 0);
  ASSERT_EQ(ra->fns.size(), 2u);
  EXPECT_EQ(ra->fns[0].name, "v4");
  EXPECT_EQ(ra->fns[1].name, "v6");
  EXPECT_EQ(portOf(a.peekLookAtSocketFd4().value()), ra->port);
  EXPECT_EQ(portOf(a.peekLookAtSocketFd6().value()), ra->port);
  // A second open while already open fails rather than binding again.
  EXPECT_EQ(a.open(0).error().text(), "bind is already open");

  auto rb = b.open(0);
  ASSERT_TRUE(rb.ok());
  const unsigned char hello[] = {'h', 'i'};
  // Two spans make two datagrams, "hi" then "h", read back in that order.
  std::span<const unsigned char> batch[2] = {hello, std::span(hello, 1)};

  for (bool v6 : {false, true}) {
    auto to = b.parseEndpoint(sprintf(v6 ? "[::1]:%d" : "127.0.0.1:%d", ra->port)).value();
    ASSERT_FALSE(b.send(batch, *to));
    auto first = receiveOne(ra->fns[v6 ? 1 : 0]);
    auto second = receiveOne(ra->fns[v6 ? 1 : 0]);
    EXPECT_EQ(first.data, (Bytes{'h', 'i'}));
    EXPECT_EQ(second.data, (Bytes{'h'}));
    // The sender shows b's single port for either family, since b's two sockets share it.
    EXPECT_EQ(first.from->dstToString(), sprintf(v6 ? "[::1]:%d" : "127.0.0.1:%d", rb->port));
  }
}

TEST(StdNetBind, CloseWakesBlockedReceiver) {
  StdNetBind a;
  auto r = a.open(0);
  ASSERT_TRUE(r.ok());
  auto fn = r->fns[0];
  auto waiting = std::async(std::launch::async, [&] {
    unsigned char buf[64];
    std::span<unsigned char> bufs[1] = {std::span(buf)};
    size_t sizes[1];
    EndpointPtr eps[1];
    return fn.fn(bufs, sizes, eps);
  });
  // Gives the receiver time to block in its read before close is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(a.close());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(waiting.get().error().wraps(errNetClosed()));
  EXPECT_FALSE(a.close());
  EXPECT_TRUE(a.open(0).ok());  // reopening after close works
}

TEST(StdNetBind, PinningUsesEachFamilysByteOrder) {
  StdNetBind a;
  // Pinning before open returns an error.
  EXPECT_TRUE(a.bindSocketToInterface4(1, false));  // not open
  ASSERT_TRUE(a.open(0).ok());
  // The loopback interface is index 1; the kernel only finds it when the index arrives in
  // network order (for both families on Linux).
  ASSERT_FALSE(a.bindSocketToInterface4(1, false));
  unsigned char v[4];
  socklen_t len = sizeof v;
  // Raw bytes rather than an int are compared, so the check holds whatever the host's byte order.
  ASSERT_EQ(getsockopt(a.peekLookAtSocketFd4().value(), IPPROTO_IP, 50, v, &len), 0);
  EXPECT_EQ(Bytes(v, v + 4), (Bytes{0, 0, 0, 1}));
  ASSERT_FALSE(a.bindSocketToInterface6(1, false));
  len = sizeof v;
  ASSERT_EQ(getsockopt(a.peekLookAtSocketFd6().value(), IPPROTO_IPV6, 76, v, &len), 0);
  EXPECT_EQ(Bytes(v, v + 4), (Bytes{0, 0, 0, 1}));
}

TEST(StdNetBind, BlackholedFamilyDropsSilently) {
  StdNetBind a, b;
  auto ra = a.open(0);
  ASSERT_TRUE(b.open(0).ok());
  // true blackholes the IPv4 family: sends there still report success but carry nothing.
  ASSERT_FALSE(b.bindSocketToInterface4(1, true));
  const unsigned char x[] = {1};
  std::span<const unsigned char> batch[1] = {x};
  EXPECT_FALSE(b.send(batch, *b.parseEndpoint(sprintf("127.0.0.1:%d", ra->port)).value()));
  // The IPv6 family still carries traffic.
  ASSERT_FALSE(b.send(batch, *b.parseEndpoint(sprintf("[::1]:%d", ra->port)).value()));
  EXPECT_EQ(receiveOne(ra->fns[1]).data, (Bytes{1}));
  // Zero ready descriptors after 50 ms shows nothing reached a's IPv4 socket.
  pollfd p{a.peekLookAtSocketFd4().value(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
}

}  // namespace
}  // namespace vx::engine::conn
