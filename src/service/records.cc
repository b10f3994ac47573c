/*
 * Decodes the service's JSON objects into the record structs with nlohmann::json. Each decode
 * first requires an object, then calls readField for each key. A missing or null key leaves its
 * field unchanged, and a wrong type gives an error naming the key and the expected type. Nested
 * objects go through the template readField, which calls decode again.
 */
#include "service/records.h"

#include "base/format.h"

namespace vx::service {
namespace {

// A number under "id" where a string is wanted gives "json: cannot unmarshal number into field id
// of type string".
Error typeMismatch(const char* key, std::string_view want, const Json& got) {
  return Error(vx::sprintf("json: cannot unmarshal %s into field %s of type %s", got.type_name(),
                           key, want));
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
  // Accepts signed integers and unsigned ones that fit in int64. An unsigned 9223372036854775808
  // is rejected, and so is a float such as 1.5.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return typeMismatch(key, "int", *it);
  }
  out = it->get<int64_t>();
  return {};
}

Error readField(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // nlohmann stores negative integers as signed, so they fail here, as floats do.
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
  // Builds a local vector first, so a bad element leaves out unchanged.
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
  // The initializer list evaluates every readField before the loop starts. All fields are
  // therefore attempted, the first error in list order is returned, and fields after a bad one may
  // already be set.
  for (Error err : {readField(j, "id", out.id), readField(j, "status", out.status),
                    readField(j, "tier", out.tier)}) {
    if (err) return err;
  }
  return {};
}

Error decode(const Json& j, Me& out) {
  if (Error err = needObject(j, "user")) return err;
  for (Error err : {readField(j, "id", out.id), readField(j, "status", out.status)}) {
    if (err) return err;
  }
  return {};
}

Error decode(const Json& j, ProtocolConfig& c) {
  if (Error err = needObject(j, "protocolConfig")) return err;
  for (Error err : {
           readField(j, "profileVersion", c.profileVersion),
           readField(j, "jc", c.jc),
           readField(j, "jmin", c.jmin),
           readField(j, "jmax", c.jmax),
           readField(j, "s1", c.s1),
           readField(j, "s2", c.s2),
           readField(j, "s3", c.s3),
           readField(j, "s4", c.s4),
           readField(j, "h1", c.h1),
           readField(j, "h2", c.h2),
           readField(j, "h3", c.h3),
           readField(j, "h4", c.h4),
           readField(j, "i1", c.i1),
           readField(j, "i2", c.i2),
           readField(j, "i3", c.i3),
           readField(j, "i4", c.i4),
           readField(j, "i5", c.i5),
           readField(j, "headerProtectionKey", c.headerProtectionKey),
           readField(j, "randomTrailers", c.randomTrailers),
           readField(j, "disableCookies", c.disableCookies),
           readField(j, "contentPaddingAddition", c.contentPaddingAddition),
       }) {
    if (err) return err;
  }
  return {};
}

Error decode(const Json& j, Assignment& a) {
  if (Error err = needObject(j, "assignment")) return err;
  // Stands in for an absent or null sub-object, so reads on it find nothing and leave fields
  // unchanged. Being static, it stays valid after member returns.
  static const Json empty = Json::object();
  auto member = [&](const Json& parent, const char* key, const Json*& out) -> Error {
    out = &empty;
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return {};
    if (!it->is_object()) return typeMismatch(key, "object", *it);
    out = &*it;
    return {};
  };
  // tunnel is looked up before its children, so a missing tunnel also makes interface and peer
  // empty.
  const Json *session, *tunnel, *iface, *peer;
  if (Error err = member(j, "session", session)) return err;
  if (Error err = member(j, "tunnel", tunnel)) return err;
  if (Error err = member(*tunnel, "interface", iface)) return err;
  if (Error err = member(*tunnel, "peer", peer)) return err;
  auto& t = a.tunnel;
  // protocolConfig goes through the template readField into decode for ProtocolConfig, whose
  // wrong-type error names "protocolConfig".
  for (Error err : {
           readField(*session, "id", a.session.id),
           readField(*session, "mode", a.session.mode),
           readField(j, "selectedProtocol", a.selectedProtocol),
           readField(*tunnel, "protocol", t.protocol),
           readField(*iface, "addresses", t.iface.addresses),
           readField(*iface, "dns", t.iface.dns),
           readField(*iface, "mtu", t.iface.mtu),
           readField(*peer, "publicKey", t.peer.publicKey),
           readField(*peer, "endpoint", t.peer.endpoint),
           readField(*peer, "allowedIps", t.peer.allowedIps),
           readField(*peer, "persistentKeepaliveSeconds", t.peer.persistentKeepaliveSeconds),
           readField(*tunnel, "protocolConfig", t.protocolConfig),
       }) {
    if (err) return err;
  }
  return {};
}

}  // namespace vx::service
