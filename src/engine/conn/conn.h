#pragma once
// The engine's UDP transport: a bind opens the sockets, receives datagrams with the endpoint
// they came from, sends batches to an endpoint, and parses endpoint texts.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace vx::engine::conn {

// An IP address as the binds and endpoints carry it: 4 or 16 bytes, and for IPv6 an optional
// zone (interface name or number).
struct IpAddr {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first 4
  std::string zone;

  std::span<const unsigned char> raw() const { return {bytes.data(), v6 ? 16u : 4u}; }
  bool isV4Mapped() const;
  std::string text() const;
  bool operator==(const IpAddr&) const = default;
};

// Parses an IP literal ("192.0.2.1", "fe80::1%eth0").
std::optional<IpAddr> parseIp(std::string_view text);

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void clearSrc() = 0;
  virtual std::optional<IpAddr> dstIP() const = 0;
  // The bytes the cookie MACs bind to: address, zone text, then the port low byte first.
  virtual Bytes dstToBytes() const = 0;
  virtual std::string dstToString() const = 0;
  virtual std::optional<IpAddr> srcIP() const = 0;
  virtual std::string srcToString() const = 0;
  // Same kind of endpoint and same destination.
  virtual bool sameDestination(const Endpoint& other) const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills packets[i] (sizes[i], eps[i]) and returns how many it filled.
struct ReceiveFunc {
  std::string name;
  std::function<Result<int>(std::span<std::span<unsigned char>> packets, std::span<size_t> sizes,
                            std::span<EndpointPtr> eps)>
      fn;
};

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual int batchSize() = 0;
  virtual Error close() = 0;
  virtual Result<OpenResult> open(uint16_t port) = 0;
  virtual Result<EndpointPtr> parseEndpoint(std::string_view text) = 0;
  virtual Error send(std::span<const std::span<const unsigned char>> bufs, const Endpoint& ep) = 0;
  virtual Error setMark(uint32_t mark) = 0;
};

// Optional capability: pinning the sockets to one interface.
class BindSocketToInterface {
 public:
  virtual ~BindSocketToInterface() = default;
  virtual Error bindSocketToInterface4(uint32_t interfaceIndex, bool blackhole) = 0;
  virtual Error bindSocketToInterface6(uint32_t interfaceIndex, bool blackhole) = 0;
};

// Optional capability: the native socket handles.
class PeekLookAtSocketFd {
 public:
  virtual ~PeekLookAtSocketFd() = default;
  virtual Result<int> peekLookAtSocketFd4() = 0;
  virtual Result<int> peekLookAtSocketFd6() = 0;
};

// Receiving on a closed bind; the engine's receive loop ends on it (compare with wraps()).
const Error& errNetClosed();
const Error& errAddrFamilyNotSupported();

// Carried by receive errors so the engine can tell a lasting failure from a passing one.
struct NetErrorDetail : ErrorDetail {
  explicit NetErrorDetail(bool temp) : temporary(temp) {}
  bool temporary;
};

}  // namespace vx::engine::conn
