#pragma once
// Shared pieces of the service client's tests: a list-signing key made per test run, list
// builders, a scratch folder, and the demo CA's files for the in-process emulator.

#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "demo_ca.h"

#include "temp_dir.h"

namespace vx::service::testing {

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  TestKey() {
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string publicKey() const { return base64Encode(pk); }
  // A list file with `content` as its signed data.
  std::string sign(const std::string& content) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(content.data()),
                         content.size(), sk);
    return nlohmann::json{{"data", content}, {"sig", base64Encode(sig)}}.dump();
  }
};

struct Entry {
  std::string base;
  std::vector<std::string> ips;
};

inline std::string content(int64_t seq, const std::string& validUntil,
                           const std::vector<Entry>& api,
                           const std::vector<std::string>& lists = {}) {
  nlohmann::ordered_json c;
  c["seq"] = seq;
  c["validUntil"] = validUntil;
  c["api"] = nlohmann::ordered_json::array();
  for (const auto& e : api) c["api"].push_back({{"base", e.base}, {"ips", e.ips}});
  c["lists"] = lists;
  return c.dump();
}

using TempDir = ::vx::testing::TempDir;

// The demo CA, made once per test binary; files live until the process ends.
struct Certs {
  std::string ca, cert, key;
};
inline const Certs& demoCerts() {
  static TempDir dir;
  static Certs certs;
  static std::once_flag once;
  std::call_once(once, [] {
    auto ca = vx::server::makeDemoCA(vx::server::demoHostNames(), {"127.0.0.1"});
    if (!ca.ok() || vx::server::writeDemoCA(*ca, dir.path())) abort();
    certs = {dir.file("ca.pem"), dir.file("server.pem"), dir.file("server.key")};
  });
  return certs;
}

}  // namespace vx::service::testing
