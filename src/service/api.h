#pragma once
// The service client: HTTPS with JSON bodies, tried over every service base and, per base,
// through the normal client (system routes, so through the tunnel while it is up) and the
// direct client (pinned to the physical card and the list's fixed addresses).

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/api_error.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "service/log_sink.h"
#include "service/pinned_dialer.h"
#include "service/records.h"

namespace vx::service {

// The bearer token, read anew for every request; empty when signed out.
using TokenSource = std::function<std::string()>;

struct APIOptions {
  HttpOptions normal;
  HttpOptions direct;
  std::string version = "0.1.18";  // sent in the user agent
  LogSink log;
};

class API {
 public:
  // `direct` may be empty: then there is no direct client.
  API(Endpoints& endpoints, TokenSource token, DirectRouteSource direct, APIOptions options = {});

  using Body = nlohmann::ordered_json;
  // One request over all bases and both clients. `body` is sent as JSON when given; a
  // successful answer is decoded into `result` when given.
  Error doRequest(std::string_view method, std::string_view path, const Body* body, Json* result);

  Result<std::string> RequestCode(const std::string& email);
  Result<std::string> VerifyCode(const std::string& challengeId, const std::string& code);
  Error Logout();
  Result<service::Me> Me();
  Result<std::vector<Server>> Servers();
  Result<Assignment> CreateSession(const std::string& serverId, const std::string& deviceId,
                                   const std::string& deviceName,
                                   const std::string& clientPublicKey);
  Result<std::string> Heartbeat(const std::string& sessionId, uint64_t rx, uint64_t tx, bool ready);
  Error StopSession(const std::string& sessionId);

 private:
  Error readResponse(const HttpResponse& resp, Json* result);

  Endpoints& endpoints_;
  TokenSource token_;
  std::string userAgent_;
  LogSink log_;
  std::unique_ptr<HttpClient> client_;
  std::unique_ptr<HttpClient> direct_;
};

// The client the program uses: the given endpoint list, token and direct-route sources.
std::unique_ptr<API> NewAPI(Endpoints& endpoints, TokenSource token, DirectRouteSource direct,
                            APIOptions options = {});

}  // namespace vx::service
