#include "engine/conn/std_net_bind.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace vx::engine::conn {
namespace {

// Linux numbers of the options that pin a socket's unicast output to one interface.
constexpr int kIpUnicastIf = 50;
constexpr int kIpv6UnicastIf = 76;

Error sysError(const char* what, int err) {
  return Error(sprintf("%s: %s", what, std::strerror(err)),
               std::make_shared<NetErrorDetail>(err == EAGAIN || err == EINTR || err == ENOBUFS ||
                                                err == ENOMEM || err == ECONNREFUSED));
}

}  // namespace

// A socket shared between the bind and its receive functions: Close shuts it down, which wakes
// a blocked receiver, and the descriptor is released when the last holder lets go, so no
// receiver ever reads a descriptor number that was closed and reused.
struct StdNetBind::Socket {
  int fd = -1;
  bool v6 = false;
  std::atomic<bool> closed{false};
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  void shut() {
    closed.store(true);
    ::shutdown(fd, SHUT_RDWR);
  }
};

namespace {

using Socket = StdNetBind::Socket;

// Opens a UDP socket of one family on `port`; returns the errno on failure.
Result<std::shared_ptr<Socket>> listenUdp(bool v6, uint16_t port, int* errOut) {
  auto s = std::make_shared<Socket>();
  s->v6 = v6;
  s->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s->fd < 0) {
    *errOut = errno;
    return sysError("socket", errno);
  }
  int size = StdNetBind::kSocketBufferSize;
  ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int rc;
  if (v6) {
    int one = 1;
    ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    rc = ::bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(s->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc < 0) {
    *errOut = errno;
    return sysError("bind", errno);
  }
  return s;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

ReceiveFunc makeReceive(std::shared_ptr<Socket> sock) {
  std::string name = sock->v6 ? "v6" : "v4";
  // Consecutive datagrams usually come from one peer: its endpoint record is reused instead of
  // allocating one per datagram (endpoints are shared and never changed in place but for the
  // source slot, which this platform never fills).
  auto last = std::make_shared<std::shared_ptr<StdNetEndpoint>>();
  return {name,
          [sock, last](std::span<std::span<unsigned char>> packets, std::span<size_t> sizes,
                       std::span<EndpointPtr> eps) -> Result<int> {
            for (;;) {
              if (sock->closed.load()) return errNetClosed();
              sockaddr_storage ss{};
              socklen_t len = sizeof ss;
              ssize_t n = ::recvfrom(sock->fd, packets[0].data(), packets[0].size(), 0,
                                     reinterpret_cast<sockaddr*>(&ss), &len);
              if (sock->closed.load()) return errNetClosed();
              if (n < 0) {
                if (errno == EINTR) continue;
                return sysError("recvfrom", errno);
              }
              IpAddr addr;
              uint16_t port = 0;
              if (ss.ss_family == AF_INET6) {
                auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
                addr.v6 = true;
                std::memcpy(addr.bytes.data(), &sa->sin6_addr, 16);
                if (sa->sin6_scope_id) addr.zone = std::to_string(sa->sin6_scope_id);
                port = ntohs(sa->sin6_port);
              } else {
                auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
                std::memcpy(addr.bytes.data(), &sa->sin_addr, 4);
                port = ntohs(sa->sin_port);
              }
              sizes[0] = static_cast<size_t>(n);
              if (!*last || (*last)->port() != port || !((*last)->addr() == addr))
                *last = std::make_shared<StdNetEndpoint>(std::move(addr), port);
              eps[0] = *last;
              return 1;
            }
          }};
}

}  // namespace

StdNetBind::StdNetBind() = default;

StdNetBind::~StdNetBind() { close(); }

Result<OpenResult> StdNetBind::open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (ipv4_ || ipv6_) return Error("bind is already open");
  std::shared_ptr<Socket> v4, v6;
  uint16_t actual = port;
  for (int tries = 0;; ++tries) {
    int err = 0;
    auto r4 = listenUdp(false, port, &err);
    if (!r4.ok() && err != EAFNOSUPPORT) return r4.error();
    v4 = r4.ok() ? r4.value() : nullptr;
    actual = v4 ? boundPort(v4->fd) : port;
    err = 0;
    auto r6 = listenUdp(true, actual, &err);
    if (r6.ok()) {
      v6 = r6.value();
      if (!v4) actual = boundPort(v6->fd);
      break;
    }
    if (port == 0 && err == EADDRINUSE && tries < 100) {
      v4.reset();
      continue;
    }
    if (err != EAFNOSUPPORT) return r6.error();
    v6.reset();
    break;
  }
  if (!v4 && !v6) return errAddrFamilyNotSupported();
  OpenResult res;
  if (v4) res.fns.push_back(makeReceive(v4));
  if (v6) res.fns.push_back(makeReceive(v6));
  res.port = actual;
  ipv4_ = std::move(v4);
  ipv6_ = std::move(v6);
  return res;
}

Error StdNetBind::close() {
  std::lock_guard lk(mu_);
  // The descriptors stay valid until the receivers let go of them; shutting the sockets down
  // is what wakes a receiver blocked in recvfrom.
  if (ipv4_) ipv4_->shut();
  if (ipv6_) ipv6_->shut();
  ipv4_.reset();
  ipv6_.reset();
  blackhole4_ = blackhole6_ = false;
  return {};
}

Error StdNetBind::send(std::span<const std::span<const unsigned char>> bufs,
                       const Endpoint& endpoint) {
  auto* ep = dynamic_cast<const StdNetEndpoint*>(&endpoint);
  if (!ep) return Error("endpoint type does not correspond with bind type");
  const IpAddr& a = ep->addr();
  bool toV4 = !a.v6 || a.isV4Mapped();
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lk(mu_);
    if (toV4 ? blackhole4_ : blackhole6_) return {};
    sock = toV4 ? ipv4_ : ipv6_;
  }
  if (!sock) return errAddrFamilyNotSupported();
  sockaddr_storage ss{};
  socklen_t len;
  if (toV4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ep->port());
    std::memcpy(&sa->sin_addr, a.v6 ? a.bytes.data() + 12 : a.bytes.data(), 4);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(ep->port());
    std::memcpy(&sa->sin6_addr, a.bytes.data(), 16);
    if (!a.zone.empty()) {
      char* end = nullptr;
      unsigned long id = std::strtoul(a.zone.c_str(), &end, 10);
      sa->sin6_scope_id =
          (end && *end == 0) ? static_cast<uint32_t>(id) : if_nametoindex(a.zone.c_str());
    }
    len = sizeof *sa;
  }
  for (auto& b : bufs) {
    ssize_t n;
    do {
      n = ::sendto(sock->fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (sock->closed.load()) return errNetClosed();
      return sysError("sendto", errno);
    }
  }
  return {};
}

Error StdNetBind::bindSocketToInterface4(uint32_t interfaceIndex, bool blackhole) {
  std::lock_guard lk(mu_);
  if (!ipv4_) return Error("IPv4 socket is not open");
  uint32_t v = htonl(interfaceIndex);
  if (::setsockopt(ipv4_->fd, IPPROTO_IP, kIpUnicastIf, &v, sizeof v) < 0)
    return sysError("IP_UNICAST_IF", errno);
  blackhole4_ = blackhole;
  return {};
}

Error StdNetBind::bindSocketToInterface6(uint32_t interfaceIndex, bool blackhole) {
  std::lock_guard lk(mu_);
  if (!ipv6_) return Error("IPv6 socket is not open");
  // Windows takes the IPv6 index in host order; the Linux kernel reads this option, like the
  // IPv4 one, in network order, so a host-order value would name another interface.
  uint32_t v = htonl(interfaceIndex);
  if (::setsockopt(ipv6_->fd, IPPROTO_IPV6, kIpv6UnicastIf, &v, sizeof v) < 0)
    return sysError("IPV6_UNICAST_IF", errno);
  blackhole6_ = blackhole;
  return {};
}

Result<int> StdNetBind::peekLookAtSocketFd4() {
  std::lock_guard lk(mu_);
  if (!ipv4_) return errNetClosed();
  return ipv4_->fd;
}

Result<int> StdNetBind::peekLookAtSocketFd6() {
  std::lock_guard lk(mu_);
  if (!ipv6_) return errNetClosed();
  return ipv6_->fd;
}

}  // namespace vx::engine::conn
