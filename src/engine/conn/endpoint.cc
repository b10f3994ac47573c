/*
 * Implements the shared error values, the IpAddr text conversions and the StdNetEndpoint methods,
 * and parses "host:port" texts into endpoints. parseIp reads literals, and parseStdNetEndpoint
 * combines it with port parsing and a bracket rule.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "engine/conn/std_net_bind.h"

namespace vx::engine::conn {

const Error& errNetClosed() {
  // A function-local static, so each call returns the same object.
  static const Error e("use of closed network connection");
  return e;
}

const Error& errAddrFamilyNotSupported() {
  static const Error e("address family not supported by protocol");
  return e;
}

bool IpAddr::isV4Mapped() const {
  // The ::ffff:0:0/96 prefix that marks an IPv4 address carried in IPv6 form.
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return v6 && std::memcmp(bytes.data(), prefix, 12) == 0;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string s(buf);
  if (v6 && !zone.empty()) s += "%" + zone;
  return s;
}

std::optional<IpAddr> parseIp(std::string_view text) {
  IpAddr a;
  std::string host(text);
  // A colon marks IPv6, and only IPv6 takes a "%zone" suffix. A trailing "%" with no zone is
  // rejected.
  if (host.find(':') != std::string::npos) {
    auto pct = host.find('%');
    if (pct != std::string::npos) {
      a.zone = host.substr(pct + 1);
      if (a.zone.empty()) return std::nullopt;
      host.resize(pct);
    }
    if (inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v6 = true;
    return a;
  }
  if (inet_pton(AF_INET, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

Bytes StdNetEndpoint::dstToBytes() const {
  Bytes b(addr_.raw().begin(), addr_.raw().end());
  b.insert(b.end(), addr_.zone.begin(), addr_.zone.end());
  b.push_back(static_cast<unsigned char>(port_ & 0xff));
  // The port goes low byte first: 51820 (0xCA6C) appends 0x6C and then 0xCA.
  b.push_back(static_cast<unsigned char>(port_ >> 8));
  return b;
}

std::string StdNetEndpoint::dstToString() const {
  if (addr_.v6) return sprintf("[%s]:%d", addr_.text(), port_);
  return sprintf("%s:%d", addr_.text(), port_);
}

// The zone is part of the address compared, so fe80::1%1 and fe80::1%2 differ.
bool StdNetEndpoint::sameDestination(const Endpoint& other) const {
  auto* o = dynamic_cast<const StdNetEndpoint*>(&other);
  return o && o->addr_ == addr_ && o->port_ == port_;
}

Result<EndpointPtr> parseStdNetEndpoint(std::string_view text) {
  // The last colon is taken, so the colons inside an IPv6 host stay with the host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return errorf("missing port in address %q", text);
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Rejects an empty port, trailing characters ("80x") and values above 65535.
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size() ||
      port > 65535)
    return errorf("invalid port %q", portText);
  auto addr = parseIp(host);
  if (!addr || addr->v6 != bracketed) return errorf("invalid endpoint address %q", text);
  return EndpointPtr(std::make_shared<StdNetEndpoint>(std::move(*addr), port));
}

}  // namespace vx::engine::conn
