#pragma once
// The service's records, as the client reads them from JSON answers. Keys not listed are
// ignored; a missing key leaves the field empty; a value of the wrong type is an error.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vx::service {

using Json = nlohmann::json;

struct Server {
  std::string ID, Status, Tier;
};

struct Me {
  std::string ID, Status;
};

struct ProtocolConfig {
  int64_t ProfileVersion = 0;
  int64_t Jc = 0, Jmin = 0, Jmax = 0;
  int64_t S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKey;
  bool RandomTrailers = false;
  bool DisableCookies = false;
  std::string ContentPaddingAddition;
};

struct Assignment {
  struct SessionInfo {
    std::string ID, Mode;
  } Session;
  std::string SelectedProtocol;
  struct TunnelInfo {
    std::string Protocol;
    struct InterfaceInfo {
      std::vector<std::string> Addresses, DNS;
      int64_t MTU = 0;
    } Interface;
    struct PeerInfo {
      std::string PublicKey, Endpoint;
      std::vector<std::string> AllowedIPs;
      int64_t PersistentKeepaliveSeconds = 0;
    } Peer;
    service::ProtocolConfig ProtocolConfig;
  } Tunnel;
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
  if (!it->is_array()) return Error(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key);
  for (const auto& v : *it) {
    T item;
    if (Error err = decode(v, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace vx::service
