#pragma once
// The signed list of service bases. A list is a JSON object {"data": TEXT, "sig": BASE64} where
// TEXT is itself JSON (sequence number, expiry, bases with their hosts' fixed IPv4 addresses,
// mirror URLs) and the signature is Ed25519 over TEXT's bytes. The program carries one list
// built in and keeps a newer verified copy in its settings folder.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/http_client.h"
#include "service/log_sink.h"

namespace vx::service {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct EndpointList {
  int64_t seq = 0;
  std::vector<std::string> bases;  // "https://" bases, in list order
  std::vector<std::string> lists;  // "https://" mirror URLs, in list order
  std::vector<std::string> addrs;  // every valid IPv4 address of every entry, dotted quad
  std::map<std::string, std::vector<std::string>> hostIPs;  // host name -> its IPv4 addresses
};

// Parses a list file. With `verify`, the signature must check against `publicKey` (standard
// Base64 of 32 bytes) and "validUntil" must lie after `now`. Errors: "bad signature", "expired",
// "no addresses", or the decoder's text.
Result<EndpointList> parseEndpoints(std::string_view bytes, bool verify,
                                    std::chrono::system_clock::time_point now,
                                    std::string_view publicKey);

struct EndpointSettings {
  std::string builtinList;  // the built-in list file
  std::string publicKey;    // list-signing key, standard Base64
  std::string primaryBase;  // always tried, last
  std::string path;         // the stored "endpoints.json"; empty when there is no settings folder
  HttpOptions download;     // the refresh's plain HTTP client
  Clock now = [] { return std::chrono::system_clock::now(); };
  LogSink log;  // defaults to the program's log
};

// The list in force and the base that answered last. Safe to use from any thread.
class Endpoints {
 public:
  explicit Endpoints(EndpointSettings settings);

  EndpointList currentEndpoints() const;
  // The bases to try for one request: the list's bases, then the primary base, without
  // repeats; the last base that answered goes first.
  std::vector<std::string> apiBases() const;
  void markGoodBase(const std::string& base);
  // Downloads a newer list when the stored one is missing or a day old.
  void refreshEndpoints();

  const EndpointSettings& settings() const { return settings_; }

 private:
  EndpointSettings settings_;
  mutable std::mutex goodMu_;
  std::string lastGoodBase_;
};

// The settings folder joined with "endpoints.json"; empty if `settingsDir` is empty.
std::string endpointsPath(const std::string& settingsDir);

}  // namespace vx::service
