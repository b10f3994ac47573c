/*
 * Parses, verifies and selects the signed list of service bases, and keeps the stored copy up to
 * date. parseEndpoints checks the signature over the inner text and the expiry, then collects
 * https bases, IPv4 addresses per host and mirror URLs. Endpoints rereads the built-in and stored
 * lists on each currentEndpoints call and orders bases around the last one that answered.
 * refreshEndpoints replaces the stored file from the mirrors once it is a day old.
 */
#include "service/endpoints.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "service/rfc3339.h"

namespace vx::service {
namespace {

using Json = nlohmann::json;

// The host part of a URL without port or IPv6 brackets; empty when it does not parse.
std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so a non-https base still yields its host for
  // hostIPs.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  // curl returns an IPv6 host in brackets, as in "[::1]", and this turns it into "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

// A dotted-quad IPv4 address in canonical form; IPv6 (also IPv4-mapped) and other text give "".
std::string ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return {};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

Error typeError(std::string_view key, std::string_view want, const Json& got) {
  return Error(vx::sprintf("json: cannot unmarshal %s into field %s of type %s", got.type_name(),
                           key, want));
}

// Reads an optional string member; null or absent leaves `out` alone.
Error getString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

Error getStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return typeError(key, "[]string", *it);
  // Values are appended, not replacing out's contents. A non-string element fails the whole field,
  // and the elements before it stay in out.
  for (const auto& v : *it) {
    if (!v.is_string()) return typeError(key, "string", v);
    out.push_back(v.get<std::string>());
  }
  return {};
}

bool verifySignature(std::string_view data, const std::string& sigB64, std::string_view publicKey) {
  auto key = base64Decode(publicKey);
  // Key and signature must decode to exactly 32 and 64 bytes; any decode or length failure counts
  // as a bad signature.
  if (!key.ok() || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  auto sig = base64Decode(sigB64);
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(sig->data(),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key->data()) == 0;
}

}  // namespace

Result<EndpointList> parseEndpoints(std::string_view bytes, bool verify,
                                    std::chrono::system_clock::time_point now,
                                    std::string_view publicKey) {
  Json outer;
  try {
    outer = Json::parse(bytes);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (!outer.is_object()) return typeError("list", "object", outer);
  std::string data, sig;
  if (Error err = getString(outer, "data", data)) return err;
  if (Error err = getString(outer, "sig", sig)) return err;
  // The signature covers the exact bytes of the data string, before it is parsed. When data or sig
  // is absent it stays empty, and verification fails.
  if (verify && !verifySignature(data, sig, publicKey)) return Error("bad signature");

  Json content;
  try {
    content = Json::parse(data);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (!content.is_object()) return typeError("data", "object", content);
  EndpointList list;
  // seq is optional and defaults to 0; a non-integer value such as 3.5 is an error even without
  // verify.
  if (auto it = content.find("seq"); it != content.end() && !it->is_null()) {
    if (!it->is_number_integer()) return typeError("seq", "int64", *it);
    list.seq = it->get<int64_t>();
  }
  std::optional<std::chrono::system_clock::time_point> validUntil;
  std::string validText;
  if (Error err = getString(content, "validUntil", validText)) return err;
  if (content.contains("validUntil") && !content["validUntil"].is_null()) {
    auto t = parseRFC3339(validText);
    if (!t.ok()) return t.error();
    validUntil = *t;
  }
  // Verification needs a validUntil strictly after now, so a list without one counts as expired;
  // unverified lists ignore expiry.
  if (verify && !(validUntil && *validUntil > now)) return Error("expired");

  if (auto api = content.find("api"); api != content.end() && !api->is_null()) {
    if (!api->is_array()) return typeError("api", "array", *api);
    for (const auto& entry : *api) {
      if (!entry.is_object()) return typeError("api", "object", entry);
      std::string base;
      std::vector<std::string> ips;
      if (Error err = getString(entry, "base", base)) return err;
      if (Error err = getStrings(entry, "ips", ips)) return err;
      if (base.starts_with("https://")) list.bases.push_back(base);
      // An entry's addresses serve its host even when the base itself is not used.
      std::string host = urlHost(base);
      for (const auto& text : ips) {
        std::string ip = ipv4(text);
        if (ip.empty()) continue;
        list.addrs.push_back(ip);
        if (!host.empty()) list.hostIPs[host].push_back(ip);
      }
    }
  }
  std::vector<std::string> lists;
  if (Error err = getStrings(content, "lists", lists)) return err;
  for (auto& url : lists) {
    if (url.starts_with("https://")) list.lists.push_back(std::move(url));
  }
  // A list whose bases were all dropped as non-https is rejected even when its signature is good.
  if (list.bases.empty()) return Error("no addresses");
  return list;
}

std::string endpointsPath(const std::string& settingsDir) {
  if (settingsDir.empty()) return {};
  return settingsDir + "/endpoints.json";
}

Endpoints::Endpoints(EndpointSettings settings) : settings_(std::move(settings)) {}

EndpointList Endpoints::currentEndpoints() const {
  auto now = settings_.now();
  EndpointList builtin;
  if (auto parsed = parseEndpoints(settings_.builtinList, false, now, settings_.publicKey);
      parsed.ok()) {
    builtin = std::move(parsed.value());
  } else {
    // An unparsable built-in list falls back to the primary base alone, with seq 0.
    builtin.bases = {settings_.primaryBase};
  }
  if (settings_.path.empty()) return builtin;
  auto stored = readFile(settings_.path);
  if (!stored.ok()) return builtin;
  auto parsed = parseEndpoints(*stored, true, now, settings_.publicKey);
  // The stored list wins only when it verifies, is unexpired and its seq is at least the built-in
  // one; with built-in 7 and stored 5, the built-in is used.
  if (!parsed.ok() || parsed->seq < builtin.seq) return builtin;
  return std::move(parsed.value());
}

std::vector<std::string> Endpoints::apiBases() const {
  std::vector<std::string> all = currentEndpoints().bases;
  all.push_back(settings_.primaryBase);
  std::vector<std::string> bases;
  for (auto& b : all) {
    // First occurrence wins, so the primary base stays last unless the list already holds it.
    if (std::find(bases.begin(), bases.end(), b) == bases.end()) bases.push_back(std::move(b));
  }
  std::string good;
  {
    std::lock_guard lk(goodMu_);
    good = lastGoodBase_;
  }
  if (good.empty()) return bases;
  auto it = std::find(bases.begin(), bases.end(), good);
  // rotate moves only the good base to the front and keeps the rest in order: [A, B, C] with C
  // good becomes [C, A, B]. A good base that is not in the list changes nothing.
  if (it != bases.end()) std::rotate(bases.begin(), it, it + 1);
  return bases;
}

void Endpoints::markGoodBase(const std::string& base) {
  std::lock_guard lk(goodMu_);
  lastGoodBase_ = base;
}

void Endpoints::refreshEndpoints() {
  const std::string& path = settings_.path;
  if (path.empty()) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A stored file modified less than 24 hours ago stops the refresh. When stat fails, for
    // example because there is no file yet, the refresh goes ahead.
    if (settings_.now() - modified < std::chrono::hours(24)) return;
  }
  EndpointList inForce = currentEndpoints();
  HttpOptions opts = settings_.download;
  HttpClient client(opts);
  // Mirrors come from the list in force and are tried in order; each failure is logged and the
  // next mirror is tried.
  for (const auto& url : inForce.lists) {
    HttpRequest req;
    req.url = url;
    req.maxBody = 64 * 1024;
    auto resp = client.send(req);
    if (!resp.ok()) {
      emitLog(settings_.log, vx::sprintf("endpoints refresh from %s: %v", url, resp.error()));
      continue;
    }
    if (resp->status != 200) {
      emitLog(settings_.log, vx::sprintf("endpoints refresh from %s: %s", url, resp->statusText));
      continue;
    }
    auto list = parseEndpoints(resp->body, true, settings_.now(), settings_.publicKey);
    if (!list.ok()) {
      emitLog(settings_.log, vx::sprintf("endpoints refresh from %s: %v", url, list.error()));
      continue;
    }
    // The raw body is saved so it can be verified again when read. A list with a lower seq is not
    // written, so the file's time stays as it was and the next call tries again.
    if (list->seq >= inForce.seq) {
      if (Error err = writeFileAtomic(path, resp->body)) {
        emitLog(settings_.log, vx::sprintf("endpoints refresh: %v", err));
      }
    }
    // The first mirror that yields a valid list ends the refresh, whether or not the list was
    // written.
    return;
  }
}

}  // namespace vx::service
