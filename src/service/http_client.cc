/*
 * Sends HTTP requests through libcurl easy handles kept in a mutex-guarded pool. send borrows a
 * handle with take, resets it, points its callbacks at a Transfer on its own stack, performs the
 * request and hands the handle back with give. The header and body callbacks fill the Transfer
 * with the status line and a capped body. When a Dialer is set, the open-socket callback gives
 * libcurl a socket the dialer has already connected, and the sockopt callback tells libcurl it is
 * connected. checkURL validates URLs with libcurl's parser, and dialTCP4 is a non-blocking IPv4
 * connect that dialers can build on.
 */
#include "service/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace vx::service {
namespace {

// Runs curl_global_init once per process, however many clients are built and from however many
// threads; the constructor calls it before any handle exists.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Makes errno text read well after a colon by lowering only its first character, so "Connection
// refused" becomes "connection refused".
std::string osReason(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// What one transfer collects, and what the socket callbacks need.
struct Transfer {
  // Null when the client has no dialer; onOpenSocket and onSockopt then let libcurl make and
  // connect its own sockets.
  Dialer* dialer = nullptr;
  std::string host;
  HttpOptions* options = nullptr;
  // Set when the dialer fails, so send can report the dialer's own error, and keep it as the
  // cause, instead of libcurl's generic connect failure.
  Error dialError;
  size_t maxBody = 0;
  bool truncated = false;
  // True only after the blank line that ends a header block whose status is 200 or more. Each new
  // status line clears it, so an interim 100 block never counts as an answer.
  bool headersDone = false;
  long status = 0;
  std::string statusText;
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": keep "404 Not Found". A later status line (after 100 Continue
    // or a proxy's CONNECT answer) replaces an earlier one.
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    t->statusText = std::string(rest);
    // atol reads only the leading digits: "404 Not Found" gives 404, and "HTTP/2 200" leaves the
    // text "200".
    t->status = std::atol(t->statusText.c_str());
    t->headersDone = false;
  } else if (line == "\r\n" || line == "\n") {
    if (t->status >= 200) t->headersDone = true;
  }
  return size * n;
}

// Appends each chunk up to maxBody bytes. With maxBody 1048576 and 1048000 bytes held, a 1000-byte
// chunk keeps 576 bytes and returns 0. libcurl aborts with a write error, but send still returns
// the answer because headersDone is already true.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  t->body.append(data, len);
  return len;
}

// Only the main connection socket is made. Without a dialer this is a plain close-on-exec socket
// that libcurl connects itself. With a dialer, the connection is made here and libcurl receives a
// socket that is already connected.
curl_socket_t onOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!t->dialer) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
  std::string resolved;
  int port = 0;
  // The resolved address is passed on as text only for IPv4. For IPv6 only the port is read and
  // resolved stays empty.
  if (address->family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    resolved = buf;
    port = ntohs(in->sin_port);
  } else if (address->family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  }
  auto fd = t->dialer->connect(t->host, port, resolved, t->options->connectTimeout,
                               t->options->keepAlive);
  if (!fd.ok()) {
    t->dialError = fd.error();
    return CURL_SOCKET_BAD;
  }
  return fd.value();
}

// CURL_SOCKOPT_ALREADY_CONNECTED makes libcurl skip its own connect on the socket the dialer
// returned.
int onSockopt(void* user, curl_socket_t, curlsocktype) {
  auto* t = static_cast<Transfer*>(user);
  return t->dialer ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
}

std::string hostOf(const std::string& url, int* port) {
  std::string host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    curl_free(h);
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) *port = std::atoi(p);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return host;
}

// HTTP/2 answers carry no reason phrase; the status line's text still reads "404 Not Found".
std::string withReason(std::string statusText, long status) {
  // Text that already has a space came with a reason phrase and is kept. Otherwise a phrase from
  // the table is added, and an unlisted code such as 418 stays "418".
  if (statusText.find(' ') != std::string::npos) return statusText;
  static const std::pair<long, const char*> reasons[] = {{200, "OK"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {304, "Not Modified"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : reasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status);
}

}  // namespace

HttpClient::HttpClient(HttpOptions options, std::shared_ptr<Dialer> dialer)
    : options_(std::move(options)), dialer_(std::move(dialer)) {
  globalInit();
}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Reuses the most recently returned handle, so its open connections can be reused. The lock covers
// only the pool; a new handle is made outside it. curl_easy_init may return null, and send reports
// that.
void* HttpClient::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give(void* handle) {
  std::lock_guard lk(mu_);
  idle_.push_back(handle);
}

// Runs the request synchronously on a pooled handle. Any answer whose headers were complete is a
// response, even if the body was cut short. Otherwise the result is an error naming the method and
// URL.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* h = static_cast<CURL*>(take());
  if (!h) return Error("http: cannot make a request handle");
  curl_easy_reset(h);  // keeps the handle's live connections for reuse

  // Go-style "Post \"URL\": reason" for requests that got no answer.
  std::string method = request.method;
  // POST becomes Post and GET becomes Get; the first letter is left as given.
  for (size_t i = 1; i < method.size(); ++i) method[i] = static_cast<char>(std::tolower(method[i]));
  if (dialer_) {
    // A dialer that cannot connect at all fails the request before libcurl does any work, and the
    // unused handle goes back to the pool.
    if (Error err = dialer_->ready()) {
      give(h);
      return Error::withCause(vx::sprintf("%s %q: %s", method, request.url, err.text()), err);
    }
  }
  Transfer t;
  t.dialer = dialer_.get();
  t.options = &options_;
  t.maxBody = request.maxBody;
  int port = 0;
  t.host = hostOf(request.url, &port);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty Expect header stops libcurl from sending Expect: 100-continue with bodies and waiting
  // for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& r : options_.resolve) resolve = curl_slist_append(resolve, r.c_str());
  // The dialer's pins let libcurl treat the host as resolved, so no name lookup happens before
  // onOpenSocket.
  if (dialer_ && !t.host.empty()) {
    for (const auto& r : dialer_->pins(t.host, port))
      resolve = curl_slist_append(resolve, r.c_str());
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Keep-alive idle and interval are whole seconds, at least 1: 30000 ms gives 30, and 500 ms
  // gives 1 rather than 0.
  long ka = static_cast<long>(std::max<int64_t>(1, options_.keepAlive.count() / 1000));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, ka);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, ka);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  if (!options_.noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, options_.noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (dialer_) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSockopt);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  // Only a GET with no body is sent as a plain GET; every other request posts its body, empty when
  // none was given. COPYPOSTFIELDS copies the bytes. Any method other than POST is set as a custom
  // request.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Options point at locals; clear them before the handle goes back to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  give(h);

  // Once the headers are in, the service has answered; a body cut short only shortens it.
  if (rc == CURLE_OK || t.headersDone) {
    HttpResponse resp;
    resp.status = t.status;
    resp.statusText = withReason(t.statusText, t.status);
    resp.body = std::move(t.body);
    return resp;
  }
  std::string reason;
  // The dialer's error comes first, because libcurl only sees a bad socket. Next comes libcurl's
  // detailed error buffer, then the generic text for rc.
  if (t.dialError) {
    reason = t.dialError.text();
  } else if (errbuf[0]) {
    reason = errbuf;
  } else {
    reason = curl_easy_strerror(rc);
  }
  if (t.dialError)
    return Error::withCause(vx::sprintf("%s %q: %s", method, request.url, reason), t.dialError);
  return Error(vx::sprintf("%s %q: %s", method, request.url, reason));
}

// Requires a URL that libcurl's parser accepts with scheme http or https. A parse failure reports
// libcurl's reason, and any other scheme, such as "ftp", is named in the error.
Error checkURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(vx::sprintf("parse %q: %s", url, curl_url_strerror(rc)));
  if (scheme != "http" && scheme != "https")
    return Error(vx::sprintf("unsupported protocol scheme %q", scheme));
  return {};
}

// The socket is closed on every failure. On success the caller owns the returned descriptor, which
// stays non-blocking. prepare runs before connect, so options set there apply to the connection
// attempt.
Result<int> dialTCP4(const std::string& address, int port, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds keepAlive,
                     const std::function<Error(int fd)>& prepare) {
  auto fail = [&](std::string_view what, int e) {
    return Error(vx::sprintf("dial tcp %s:%d: %s%s", address, port, what, osReason(e)));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return Error(vx::sprintf("dial tcp %s:%d: not an IPv4 address", address, port));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket: ", errno);
  auto closeWith = [&](Error err) -> Result<int> {
    ::close(fd);
    return err;
  };
  int one = 1;
  int ka = static_cast<int>(std::max<int64_t>(1, keepAlive.count() / 1000));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &ka, sizeof ka);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &ka, sizeof ka);
  if (prepare) {
    if (Error err = prepare(fd)) {
      return closeWith(Error::wrap(vx::sprintf("dial tcp %s:%d", address, port), err));
    }
  }
  // A non-blocking connect normally returns EINPROGRESS; poll then waits for the socket to become
  // writable. After a signal, the wait restarts with the full timeout.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return closeWith(fail("connect: ", errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return closeWith(Error(vx::sprintf("dial tcp %s:%d: i/o timeout", address, port)));
    if (n < 0) return closeWith(fail("poll: ", errno));
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return closeWith(fail("connect: ", soerr));
  }
  return fd;
}

}  // namespace vx::service
