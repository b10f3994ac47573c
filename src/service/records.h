#pragma once
// The service's records, as the client reads them from JSON answers. Keys not listed are
// ignored; a missing key leaves the field empty; a value of the wrong type is an error.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace vx::service {

using Json = nlohmann::json;

struct Server {
  std::string id, status, tier;
};

struct Me {
  std::string id, status;
};

struct ProtocolConfig {
  int64_t profileVersion = 0;
  int64_t jc = 0, jmin = 0, jmax = 0;
  int64_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  std::string h1, h2, h3, h4;
  std::string i1, i2, i3, i4, i5;
  std::string headerProtectionKey;
  bool randomTrailers = false;
  bool disableCookies = false;
  std::string contentPaddingAddition;
};

struct Assignment {
  struct SessionInfo {
    std::string id, mode;
  } session;
  std::string selectedProtocol;
  struct TunnelInfo {
    std::string protocol;
    struct InterfaceInfo {
      std::vector<std::string> addresses, dns;
      int64_t mtu = 0;
    } iface;  // "interface"
    struct PeerInfo {
      std::string publicKey, endpoint;
      std::vector<std::string> allowedIps;
      int64_t persistentKeepaliveSeconds = 0;
    } peer;
    service::ProtocolConfig protocolConfig;
  } tunnel;
};

Error decode(const Json& j, Server& out);
Error decode(const Json& j, Me& out);
Error decode(const Json& j, ProtocolConfig& out);
Error decode(const Json& j, Assignment& out);

// Field readers shared by the decoders: absent or null leaves `out` alone.
Error readField(const Json& obj, const char* key, std::string& out);
Error readField(const Json& obj, const char* key, int64_t& out);
Error readField(const Json& obj, const char* key, uint64_t& out);
Error readField(const Json& obj, const char* key, bool& out);
Error readField(const Json& obj, const char* key, std::vector<std::string>& out);
template <class T>
Error readField(const Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return decode(*it, out);
}
template <class T>
Error readField(const Json& obj, const char* key, std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array())
    return Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key);
  for (const auto& v : *it) {
    T item;
    if (Error err = decode(v, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace vx::service
