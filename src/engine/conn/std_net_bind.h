#pragma once
// The plain socket bind: one IPv4 and one IPv6 UDP socket on the same port, one datagram per
// system call.

#include <atomic>
#include <mutex>

#include "engine/conn/conn.h"

namespace vx::engine::conn {

class StdNetEndpoint : public Endpoint {
 public:
  StdNetEndpoint(IpAddr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  // The source slot is never filled here, so there is nothing to clear; keeping this free of
  // writes lets received endpoint records be shared.
  void clearSrc() override {}
  std::optional<IpAddr> dstIP() const override { return addr_; }
  Bytes dstToBytes() const override;
  std::string dstToString() const override;
  std::optional<IpAddr> srcIP() const override { return std::nullopt; }
  std::string srcToString() const override { return {}; }
  bool sameDestination(const Endpoint& other) const override;

  const IpAddr& addr() const { return addr_; }
  uint16_t port() const { return port_; }

 private:
  IpAddr addr_;
  uint16_t port_;
};

Result<EndpointPtr> parseStdNetEndpoint(std::string_view text);

class StdNetBind : public Bind, public BindSocketToInterface, public PeekLookAtSocketFd {
 public:
  static constexpr int kSocketBufferSize = 7 << 20;
  static constexpr int kMaxBatch = 128;

  StdNetBind();
  ~StdNetBind() override;

  int batchSize() override { return 1; }
  Error close() override;
  Result<OpenResult> open(uint16_t port) override;
  Result<EndpointPtr> parseEndpoint(std::string_view text) override {
    return parseStdNetEndpoint(text);
  }
  Error send(std::span<const std::span<const unsigned char>> bufs, const Endpoint& ep) override;
  Error setMark(uint32_t) override { return {}; }

  Error bindSocketToInterface4(uint32_t interfaceIndex, bool blackhole) override;
  Error bindSocketToInterface6(uint32_t interfaceIndex, bool blackhole) override;
  Result<int> peekLookAtSocketFd4() override;
  Result<int> peekLookAtSocketFd6() override;

  struct Socket;

 private:
  std::mutex mu_;
  std::shared_ptr<Socket> ipv4_, ipv6_;
  bool blackhole4_ = false, blackhole6_ = false;
};

}  // namespace vx::engine::conn
