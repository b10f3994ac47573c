#pragma once
// The direct client's dialler: connections leave through the physical network card, whatever
// the routing table says (the tunnel may own the default route), and go to the fixed addresses
// the endpoint list gives for the host, so neither the tunnel nor name resolution is needed.

#include <functional>
#include <optional>

#include "service/endpoints.h"
#include "service/http_client.h"

namespace vx::service {

// The physical card's interface index, or nothing when there is none (the tunnel is down).
using DirectRouteSource = std::function<std::optional<int>()>;

class PinnedDialer : public Dialer {
 public:
  PinnedDialer(const Endpoints& endpoints, DirectRouteSource route);

  Error ready() override;
  Result<int> connect(const std::string& host, int port, const std::string& resolved,
                      std::chrono::milliseconds timeout,
                      std::chrono::milliseconds keepAlive) override;
  std::vector<std::string> pins(const std::string& host, int port) override;

 private:
  const Endpoints& endpoints_;
  DirectRouteSource route_;
};

// Sets the outgoing interface of an IPv4 socket (IP_UNICAST_IF; the index in network order).
Error setUnicastInterface(int fd, int ifindex);

}  // namespace vx::service
