// The direct client's dialler: no card, the socket option and its byte order, and the walk over
// the host's fixed addresses.

#include "service/pinned_dialer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace vx::service {
namespace {

using namespace std::chrono_literals;
using testing::content;
using ::testing::HasSubstr;
using testing::TestKey;

#ifndef IP_UNICAST_IF
// Defined only when the system headers lack it, so the getsockopt check below compiles.
#define IP_UNICAST_IF 50
#endif

// Listens on loopback at a port the kernel picks and never accepts. Connections still complete
// through the listen backlog, which is enough for connect() to succeed.
class Listener {
 public:
  Listener() {
    // sa is zeroed, so the port is 0 and the kernel chooses one; getsockname below reads it back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // Converted to host byte order for passing to connect().
    port_ = ntohs(sa.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class PinnedDialerTest : public ::testing::Test {
 protected:
  // Builds Endpoints from a built-in list alone, mapping svc.example to ips, with validity far in
  // the future.
  Endpoints endpoints(const std::vector<std::string>& ips) {
    EndpointSettings s;
    s.builtinList = key.sign(content(1, "2099-01-01T00:00:00Z", {{"https://svc.example/c", ips}}));
    s.publicKey = key.publicKey();
    s.primaryBase = "https://svc.example/c";
    return Endpoints(s);
  }
  TestKey key;
  Listener listener;
  // Index of the loopback interface, used as the card; if_nametoindex gives 0 when there is no
  // such interface.
  int lo = static_cast<int>(if_nametoindex("lo"));
};

TEST_F(PinnedDialerTest, NoCardMeansTheTunnelIsDown) {
  Endpoints e = endpoints({"127.0.0.1"});
  // The card source returns no index, so ready() and connect() both fail with "tunnel is down"
  // before any socket is opened.
  PinnedDialer dialer(e, [] { return std::optional<int>(); });
  EXPECT_EQ(dialer.ready().text(), "tunnel is down");
  auto fd = dialer.connect("svc.example", listener.port(), "127.0.0.1", 1s, 30s);
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().text(), "tunnel is down");
}

TEST_F(PinnedDialerTest, FixedAddressesInOrderOnTheCardInNetworkOrder) {
  // 127.0.0.2 refuses (nothing listens there); the second address answers.
  Endpoints e = endpoints({"127.0.0.2", "127.0.0.1"});
  PinnedDialer dialer(e, [this] { return std::optional<int>(lo); });
  // ready() gives a false, no-error value once a card index is available.
  EXPECT_FALSE(dialer.ready());
  // pins() yields "host:port:address" for the first fixed address only, not for every address.
  EXPECT_EQ(dialer.pins("svc.example", 443), std::vector<std::string>{"svc.example:443:127.0.0.2"});
  auto fd = dialer.connect("svc.example", listener.port(), "", 1s, 30s);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  uint32_t value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(getsockopt(*fd, IPPROTO_IP, IP_UNICAST_IF, &value, &len), 0);
  // The option holds the interface index in network byte order.
  EXPECT_EQ(value, htonl(static_cast<uint32_t>(lo)));
  ::close(*fd);
}

// When every fixed address fails, the error names the last one tried. The resolved address is not
// a fallback, even though it would answer.
TEST_F(PinnedDialerTest, AllFixedAddressesFailingGivesTheLastErrorWithoutTheName) {
  Endpoints e = endpoints({"127.0.0.2", "127.0.0.3"});
  PinnedDialer dialer(e, [this] { return std::optional<int>(lo); });
  // The name's own address (127.0.0.1 answers) is not tried.
  auto fd = dialer.connect("svc.example", listener.port(), "127.0.0.1", 1s, 30s);
  ASSERT_FALSE(fd.ok());
  EXPECT_THAT(fd.error().text(), HasSubstr("127.0.0.3"));
}

// A host absent from the list has no pins and is dialled at the address passed to connect().
TEST_F(PinnedDialerTest, HostWithoutFixedAddressesUsesItsResolvedAddress) {
  Endpoints e = endpoints({"127.0.0.2"});
  PinnedDialer dialer(e, [this] { return std::optional<int>(lo); });
  EXPECT_TRUE(dialer.pins("other.example", 443).empty());
  auto fd = dialer.connect("other.example", listener.port(), "127.0.0.1", 1s, 30s);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  ::close(*fd);
}

// When the option cannot be set, the connection fails with an error naming IP_UNICAST_IF instead
// of going ahead without it.
TEST_F(PinnedDialerTest, OptionThatCannotBeSetFailsTheConnection) {
  Endpoints e = endpoints({"127.0.0.1"});
  PinnedDialer dialer(e, [] { return std::optional<int>(987654); });  // no such card
  auto fd = dialer.connect("svc.example", listener.port(), "", 1s, 30s);
  ASSERT_FALSE(fd.ok());
  EXPECT_THAT(fd.error().text(), HasSubstr("IP_UNICAST_IF"));
}

}  // namespace
}  // namespace vx::service

namespace vx::service {
namespace {

// The normal client takes its proxy from the environment, like the program's HTTP client should.
TEST(HttpClientProxy, EnvironmentProxyCarriesTheRequest) {
  // A one-shot listener that plays the proxy and records the first bytes the client sends.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string seen;
  // Each poll waits at most 5 s, so the thread ends and join() returns even if no client ever
  // connects.
  std::thread proxy([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return;
    int c = ::accept(fd, nullptr, nullptr);
    char buf[256];
    p = {c, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n > 0) seen.assign(buf, static_cast<size_t>(n));
    }
    ::close(c);
  });
  ::setenv("https_proxy", vx::sprintf("http://127.0.0.1:%d", ntohs(sa.sin_port)).c_str(), 1);
  HttpOptions o;
  o.timeout = 3s;
  HttpClient client(o);
  HttpRequest r;
  r.url = "https://api.velarix.example/client/api/v1/me";
  EXPECT_FALSE(client.send(r).ok());  // the stand-in proxy hangs up
  ::unsetenv("https_proxy");
  // Joined before seen is read, because the thread writes it.
  proxy.join();
  ::close(fd);
  // The URL has no port, so the CONNECT line must name port 443.
  EXPECT_TRUE(seen.starts_with("CONNECT api.velarix.example:443 ")) << seen;
}

}  // namespace
}  // namespace vx::service
