/*
 * Connects the HTTP client's sockets through one network interface. route_ supplies the interface
 * index, setUnicastInterface binds each socket to it before connect, and connect tries the
 * endpoint list's fixed addresses for the host in order. pins gives libcurl a resolve entry so it
 * skips the name lookup. ready fails at once when route_ gives no interface.
 */
#include "service/pinned_dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace vx::service {
namespace {

// Linux has the option under the same name and with the same byte order as Windows.
#ifdef IP_UNICAST_IF
constexpr int kUnicastIf = IP_UNICAST_IF;
#else
constexpr int kUnicastIf = 50;
#endif

// One shared error value for every case where no interface is available.
const Error& tunnelIsDown() {
  static const Error err("tunnel is down");
  return err;
}

}  // namespace

// The index is passed in network byte order, as htonl(ifindex).
Error setUnicastInterface(int fd, int ifindex) {
  uint32_t v = htonl(static_cast<uint32_t>(ifindex));
  if (setsockopt(fd, IPPROTO_IP, kUnicastIf, &v, sizeof v) != 0) {
    return Error(vx::sprintf("setsockopt IP_UNICAST_IF: %s", std::strerror(errno)));
  }
  return {};
}

PinnedDialer::PinnedDialer(const Endpoints& endpoints, DirectRouteSource route)
    : endpoints_(endpoints), route_(std::move(route)) {}

Error PinnedDialer::ready() {
  if (!route_ || !route_()) return tunnelIsDown();
  return {};
}

// Only the first listed address goes to libcurl. An unknown host or an empty list gives no entry,
// and libcurl resolves the name itself.
std::vector<std::string> PinnedDialer::pins(const std::string& host, int port) {
  auto list = endpoints_.currentEndpoints();
  auto it = list.hostIPs.find(host);
  if (it == list.hostIPs.end() || it->second.empty()) return {};
  // The HTTP library only needs to know that the name resolves; connect() picks the address.
  return {vx::sprintf("%s:%d:%s", host, port, it->second.front())};
}

Result<int> PinnedDialer::connect(const std::string& host, int port, const std::string& resolved,
                                  std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds keepAlive) {
  // route_ is asked again here rather than relying on the result of ready.
  std::optional<int> card = route_ ? route_() : std::nullopt;
  if (!card) return tunnelIsDown();
  int ifindex = *card;
  auto prepare = [ifindex](int fd) { return setUnicastInterface(fd, ifindex); };

  auto list = endpoints_.currentEndpoints();
  auto it = list.hostIPs.find(host);
  if (it != list.hostIPs.end() && !it->second.empty()) {
    Error last;
    // Addresses are tried in list order. The first success is returned; if none succeeds, the last
    // failure is returned.
    for (const auto& ip : it->second) {
      auto fd = dialTCP4(ip, port, timeout, keepAlive, prepare);
      if (fd.ok()) return fd;
      last = fd.error();
    }
    return last;  // the host name itself is not tried
  }
  // Hosts missing from the list use the IPv4 address libcurl resolved, still sent through the
  // card.
  if (resolved.empty()) return Error(vx::sprintf("dial tcp %s:%d: no IPv4 address", host, port));
  return dialTCP4(resolved, port, timeout, keepAlive, prepare);
}

}  // namespace vx::service
