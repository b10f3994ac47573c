#pragma once
// A small HTTPS client over libcurl: whole-request and connect time limits, TCP keep-alive,
// proxies from the environment, certificate checks against the system's roots, and reuse of
// connections across requests. Safe for concurrent use: each request borrows an idle handle.
// An optional dialer replaces how TCP connections are made (the pinned dialler of the direct
// client); TLS still checks the certificate against the URL's host name.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vx::service {

struct HttpOptions {
  std::chrono::milliseconds timeout{20000};        // connect, TLS, headers and body
  std::chrono::milliseconds connectTimeout{5000};  // per connection attempt
  std::chrono::milliseconds keepAlive{30000};
  // Test hooks; empty in the program. A CA bundle in place of the system's roots, and
  // "host:port:address" entries that pin names to addresses (loopback in tests).
  std::string caFile;
  std::vector<std::string> resolve;
  // Hosts never reached through a proxy ("*" for all); empty follows the environment.
  std::string noProxy;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  size_t maxBody = 1 << 20;  // more than this is not read
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;
};

// Makes TCP connections for a client. `connect` returns a connected socket or an error.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // An error when no connection can be made at all right now; the request fails at once.
  virtual Error ready() = 0;
  // `host` and `port` are the URL's; `resolved` is an address the HTTP library found for the
  // host (may be empty). Returns a connected IPv4 socket.
  virtual Result<int> connect(const std::string& host, int port, const std::string& resolved,
                              std::chrono::milliseconds timeout,
                              std::chrono::milliseconds keepAlive) = 0;
  // "host:port:address" entries the HTTP library needs so that it does not look the host up
  // itself when the dialer already knows where it lives.
  virtual std::vector<std::string> pins(const std::string& host, int port) = 0;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options, std::shared_ptr<Dialer> dialer = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An HTTP answer of any status, or the error of a request that got none (connection, TLS or
  // time-out). A body cut short after the headers arrived is still an answer.
  Result<HttpResponse> send(const HttpRequest& request);

  const HttpOptions& options() const { return options_; }

 private:
  void* take();
  void give(void* handle);

  HttpOptions options_;
  std::shared_ptr<Dialer> dialer_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// An error when `url` is not an absolute http or https URL that a request can be made for.
Error checkURL(const std::string& url);

// Connects a TCP/IPv4 socket to `address:port` within `timeout`; `prepare` runs on the socket
// before connecting (socket options). Errors read like "dial tcp 192.0.2.10:443: reason".
Result<int> dialTCP4(const std::string& address, int port, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds keepAlive,
                     const std::function<Error(int fd)>& prepare = nullptr);

}  // namespace vx::service
