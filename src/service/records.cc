#include "service/records.h"

#include "base/format.h"

namespace vx::service {
namespace {

Error typeMismatch(const char* key, std::string_view want, const Json& got) {
  return Error(vx::sprintf("json: cannot unmarshal %s into field %s of type %s", got.type_name(), key, want));
}

Error needObject(const Json& j, const char* what) {
  if (j.is_object()) return {};
  return typeMismatch(what, "object", j);
}

}  // namespace

Error readField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeMismatch(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

Error readField(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return typeMismatch(key, "int", *it);
  }
  out = it->get<int64_t>();
  return {};
}

Error readField(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_unsigned()) return typeMismatch(key, "uint64", *it);
  out = it->get<uint64_t>();
  return {};
}

Error readField(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return typeMismatch(key, "bool", *it);
  out = it->get<bool>();
  return {};
}

Error readField(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return typeMismatch(key, "[]string", *it);
  std::vector<std::string> v;
  for (const auto& s : *it) {
    if (!s.is_string()) return typeMismatch(key, "string", s);
    v.push_back(s.get<std::string>());
  }
  out = std::move(v);
  return {};
}

Error decode(const Json& j, Server& out) {
  if (Error err = needObject(j, "server")) return err;
  for (Error err : {readField(j, "id", out.ID), readField(j, "status", out.Status), readField(j, "tier", out.Tier)}) {
    if (err) return err;
  }
  return {};
}

Error decode(const Json& j, Me& out) {
  if (Error err = needObject(j, "user")) return err;
  for (Error err : {readField(j, "id", out.ID), readField(j, "status", out.Status)}) {
    if (err) return err;
  }
  return {};
}

Error decode(const Json& j, ProtocolConfig& c) {
  if (Error err = needObject(j, "protocolConfig")) return err;
  for (Error err : {
           readField(j, "profileVersion", c.ProfileVersion), readField(j, "jc", c.Jc),
           readField(j, "jmin", c.Jmin), readField(j, "jmax", c.Jmax), readField(j, "s1", c.S1),
           readField(j, "s2", c.S2), readField(j, "s3", c.S3), readField(j, "s4", c.S4),
           readField(j, "h1", c.H1), readField(j, "h2", c.H2), readField(j, "h3", c.H3),
           readField(j, "h4", c.H4), readField(j, "i1", c.I1), readField(j, "i2", c.I2),
           readField(j, "i3", c.I3), readField(j, "i4", c.I4), readField(j, "i5", c.I5),
           readField(j, "headerProtectionKey", c.HeaderProtectionKey),
           readField(j, "randomTrailers", c.RandomTrailers),
           readField(j, "disableCookies", c.DisableCookies),
           readField(j, "contentPaddingAddition", c.ContentPaddingAddition),
       }) {
    if (err) return err;
  }
  return {};
}

Error decode(const Json& j, Assignment& a) {
  if (Error err = needObject(j, "assignment")) return err;
  static const Json empty = Json::object();
  auto member = [&](const Json& parent, const char* key, const Json*& out) -> Error {
    out = &empty;
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return {};
    if (!it->is_object()) return typeMismatch(key, "object", *it);
    out = &*it;
    return {};
  };
  const Json *session, *tunnel, *iface, *peer;
  if (Error err = member(j, "session", session)) return err;
  if (Error err = member(j, "tunnel", tunnel)) return err;
  if (Error err = member(*tunnel, "interface", iface)) return err;
  if (Error err = member(*tunnel, "peer", peer)) return err;
  auto& t = a.Tunnel;
  for (Error err : {
           readField(*session, "id", a.Session.ID), readField(*session, "mode", a.Session.Mode),
           readField(j, "selectedProtocol", a.SelectedProtocol),
           readField(*tunnel, "protocol", t.Protocol),
           readField(*iface, "addresses", t.Interface.Addresses),
           readField(*iface, "dns", t.Interface.DNS), readField(*iface, "mtu", t.Interface.MTU),
           readField(*peer, "publicKey", t.Peer.PublicKey),
           readField(*peer, "endpoint", t.Peer.Endpoint),
           readField(*peer, "allowedIps", t.Peer.AllowedIPs),
           readField(*peer, "persistentKeepaliveSeconds", t.Peer.PersistentKeepaliveSeconds),
           readField(*tunnel, "protocolConfig", t.ProtocolConfig),
       }) {
    if (err) return err;
  }
  return {};
}

}  // namespace vx::service
