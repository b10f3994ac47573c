/*
 * Emulates the service over HTTPS for end-to-end tests and exposes a plain-HTTP, loopback-only
 * admin interface that scripts its behaviour. Each Listener runs one httplib server on its own
 * thread; TLS listeners dispatch to route, the admin listener to admin. route records every
 * request and applies any scripted fault for its operation, then serves the endpoint list, the API
 * through api, or a file from the download folder. api keeps login codes, challenges, tokens and
 * sessions, while admin edits faults, heartbeat state, the assignment patch and the server list.
 * All of that state is guarded by mu_, and stop wakes delayed requests through stopCv_ before
 * closing the listeners.
 */
#include "service_emulator.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"

namespace vx::server {

// srv is null while a listener is refused or after stop; tls selects both the server type and
// whether requests reach route or admin.
struct ServiceEmulator::Listener {
  std::string host;
  int port = 0;
  bool tls = true;
  std::unique_ptr<httplib::Server> srv;
  std::thread thread;
};

namespace {

// Parsed once on first use; api copies it for each new session before filling in the id and
// applying the admin patch.
const Json& demoAssignment() {
  static const Json a = Json::parse(R"({
    "session": {"id": "", "mode": "premium"},
    "selectedProtocol": "wg-obfs",
    "tunnel": {
      "protocol": "wg-obfs",
      "interface": {"addresses": ["10.66.0.2/32", "fd56:454c:4152::2/128"], "dns": ["10.66.0.1"], "mtu": 1380},
      "peer": {"publicKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "endpoint": "203.0.113.10:51820",
               "allowedIps": ["0.0.0.0/0", "::/0"], "persistentKeepaliveSeconds": 25},
      "protocolConfig": {"profileVersion": 1, "jc": 4, "jmin": 40, "jmax": 70,
                         "s1": 15, "s2": 18, "s3": 20, "s4": 23,
                         "h1": "100000-100999", "h2": "200000-200999", "h3": "300000-300999", "h4": "400000-400999",
                         "i1": "", "i2": "", "i3": "", "i4": "", "i5": "",
                         "headerProtectionKey": "", "randomTrailers": false, "disableCookies": false,
                         "contentPaddingAddition": ""}
    }
  })");
  return a;
}

void answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void errorAnswer(httplib::Response& res, int status, const std::string& code,
                 const std::string& message) {
  answer(res, status, Json{{"error", {{"code", code}, {"message", message}}}});
}

// Each random byte becomes two hex digits, so randomId("ch-", 8) is "ch-" followed by 16 hex
// characters.
std::string randomId(std::string_view prefix, size_t bytes) {
  Bytes b(bytes);
  (void)secureRandom(b);
  return std::string(prefix) + hexEncode(b);
}

bool isLoopback(const std::string& host) {
  in_addr a{};
  if (host == "localhost") return true;
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The part of a path that names an operation: from "/api/v1/" on, whatever base prefix precedes.
std::string opOf(const std::string& path) {
  // '/base/api/v1/me' gives '/api/v1/me'; a path without the marker, such as '/endpoints.json', is
  // returned whole.
  auto pos = path.find("/api/v1/");
  return pos == std::string::npos ? path : path.substr(pos);
}

}  // namespace

ServiceEmulator::ServiceEmulator(EmulatorOptions options) : options_(std::move(options)) {
  // The server list starts with a single active entry until an admin call replaces it.
  servers_ = Json::array({{{"id", "demo-1"}, {"status", "active"}, {"tier", "premium"}}});
}

// stop joins every listener thread, so no handler is still running once members are destroyed.
ServiceEmulator::~ServiceEmulator() { stop(); }

// Creates the server (TLS with the configured certificate and key, or plain), registers one
// handler for GET, POST, PUT and DELETE on every path, binds, and starts the accept loop on a new
// thread. With port 0 any free port is taken and written back into l.port, so a later restart
// rebinds that same port.
Error ServiceEmulator::startListener(Listener& l) {
  if (l.tls) {
    auto srv =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!srv->is_valid()) return Error("emulator: cannot load the server certificate or key");
    l.srv = std::move(srv);
  } else {
    l.srv = std::make_unique<httplib::Server>();
  }
  // Idle keep-alive connections are closed after one second.
  l.srv->set_keep_alive_timeout(1);
  auto handler = [this, tls = l.tls](const httplib::Request& req, httplib::Response& res) {
    tls ? route(req, res) : admin(req, res);
  };
  l.srv->Get(".*", handler);
  l.srv->Post(".*", handler);
  l.srv->Put(".*", handler);
  l.srv->Delete(".*", handler);
  if (l.port == 0) {
    l.port = l.srv->bind_to_any_port(l.host);
    if (l.port <= 0) return Error(vx::sprintf("emulator: cannot listen on %s", l.host));
  } else if (!l.srv->bind_to_port(l.host, l.port)) {
    return Error(vx::sprintf("emulator: cannot listen on %s:%d", l.host, l.port));
  }
  httplib::Server* srv = l.srv.get();
  // The thread captures the raw server pointer; srv is only reset after this thread has been
  // joined.
  l.thread = std::thread([srv] { srv->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !srv->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

// A listener is stored only after it has started; on failure it is dropped and the error returned.
// The result is the bound port, which differs from port when port is 0.
Result<int> ServiceEmulator::listen(const std::string& host, int port) {
  auto l = std::make_unique<Listener>();
  l->host = host;
  l->port = port;
  if (Error err = startListener(*l)) return err;
  int bound = l->port;
  std::lock_guard lk(mu_);
  listeners_.push_back(std::move(l));
  return bound;
}

// admin_ is set without taking mu_ and holds at most one admin listener.
Result<int> ServiceEmulator::listenAdmin(const std::string& host, int port) {
  if (!isLoopback(host)) return Error("emulator: the admin interface listens on loopback only");
  auto l = std::make_unique<Listener>();
  l->host = host;
  l->port = port;
  l->tls = false;
  if (Error err = startListener(*l)) return err;
  int bound = l->port;
  admin_ = std::move(l);
  return bound;
}

Error ServiceEmulator::setRefusing(const std::string& hostPort, bool refusing) {
  Listener* target = nullptr;
  {
    std::lock_guard lk(mu_);
    for (auto& l : listeners_) {
      if (vx::sprintf("%s:%d", l->host, l->port) == hostPort) target = l.get();
    }
  }
  if (!target) return Error(vx::sprintf("emulator: no listener %s", hostPort));
  if (refusing) {
    if (target->srv) {
      target->srv->stop();
      if (target->thread.joinable()) target->thread.join();
      target->srv.reset();
    }
    return {};
  }
  if (target->srv) return {};
  return startListener(*target);
}

void ServiceEmulator::stop() {
  {
    std::lock_guard lk(mu_);
    // Set first and signalled below so requests sleeping in waitFor for a fault delay return at
    // once and their accept loops can finish.
    stopping_ = true;
  }
  stopCv_.notify_all();
  auto close = [](Listener& l) {
    if (l.srv) l.srv->stop();
    if (l.thread.joinable()) l.thread.join();
    l.srv.reset();
  };
  if (admin_) close(*admin_);
  // Listener pointers are copied under mu_ but closed outside it: joining waits for running
  // handlers, and route takes mu_, so holding it across the join could block both sides.
  std::vector<Listener*> all;
  {
    std::lock_guard lk(mu_);
    for (auto& l : listeners_) all.push_back(l.get());
  }
  for (auto* l : all) close(*l);
}

void ServiceEmulator::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Returns after d or as soon as stopping_ is set; stop never clears it, so every wait after stop
  // returns immediately.
  stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

void ServiceEmulator::setFault(const std::string& path, Fault fault) {
  std::lock_guard lk(mu_);
  // Keyed by the operation path as opOf gives it; a new fault replaces any earlier one for the
  // same path.
  faults_[path] = std::move(fault);
}

void ServiceEmulator::clearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

void ServiceEmulator::setHeartbeatState(const std::string& state) {
  std::lock_guard lk(mu_);
  nextHeartbeat_ = state;
}

void ServiceEmulator::setAssignment(const Json& patch) {
  std::lock_guard lk(mu_);
  // Patches accumulate across calls by JSON merge patch: a null member removes that key from the
  // stored patch.
  assignmentPatch_.merge_patch(patch);
}

void ServiceEmulator::setServers(const Json& servers) {
  std::lock_guard lk(mu_);
  servers_ = servers;
}

std::string ServiceEmulator::lastCode(const std::string& email) const {
  std::lock_guard lk(mu_);
  auto it = codes_.find(email);
  return it == codes_.end() ? std::string() : it->second;
}

std::vector<RecordedRequest> ServiceEmulator::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void ServiceEmulator::clearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

std::string ServiceEmulator::tokenEmail(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  // 'Bearer ' is 7 characters, so the token is everything after it; any other scheme gives an
  // empty email, which api answers with 401.
  if (!auth.starts_with("Bearer ")) return {};
  std::lock_guard lk(mu_);
  auto it = tokens_.find(auth.substr(7));
  return it == tokens_.end() ? std::string() : it->second;
}

void ServiceEmulator::route(const httplib::Request& req, httplib::Response& res) {
  std::string op = opOf(req.path);
  std::optional<Fault> fault;
  {
    std::lock_guard lk(mu_);
    // Every request is recorded, faulted or not, with header names lowercased so 'Content-Type' is
    // stored as 'content-type'; a repeated header keeps its last value.
    RecordedRequest r{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      r.headers[name] = v;
    }
    requests_.push_back(std::move(r));
    if (auto it = faults_.find(op); it != faults_.end()) {
      fault = it->second;
      // A positive count drops by one per use and the fault is removed at zero: count 2 faults two
      // requests and lets the third through, while a count of zero or less never expires. The
      // fault is copied first, so the erase leaves it usable.
      if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
    }
  }
  if (!options_.quiet) std::cerr << "emulator: " << req.method << " " << req.path << "\n";
  // The delay runs outside the lock; a fault with status 0 only delays, and the request is then
  // handled normally.
  if (fault && fault->delayMs > 0) waitFor(std::chrono::milliseconds(fault->delayMs));
  if (fault && fault->status != 0) {
    if (!fault->rawBody.empty()) {
      res.status = fault->status;
      res.set_content(fault->rawBody, "text/plain");
    } else {
      errorAnswer(res, fault->status, fault->code, fault->message);
    }
    return;
  }

  // Matched on the full path before the API check, so the endpoint list is served under any
  // prefix; an unset or unreadable file gives 404.
  if (req.path.ends_with("/endpoints.json") && req.method == "GET") {
    auto list = readFile(options_.endpointsFile);
    if (options_.endpointsFile.empty() || !list.ok()) {
      res.status = 404;
      return;
    }
    res.set_content(*list, "application/json");
    return;
  }
  if (op.starts_with("/api/v1/")) {
    api(op, req, res);
    return;
  }
  // The download site: files under the folder, never outside it.
  if (req.method != "GET" || options_.filesDir.empty() ||
      req.path.find("..") != std::string::npos) {
    res.status = 404;
    return;
  }
  auto file = readFile(options_.filesDir + req.path);
  if (!file.ok()) {
    res.status = 404;
    return;
  }
  res.set_content(*file, "application/octet-stream");
}

void ServiceEmulator::api(const std::string& op, const httplib::Request& req,
                          httplib::Response& res) {
  // Parsing doesn't throw; a malformed body yields a discarded value that is not an object, which
  // is rejected for POST but ignored for GET.
  Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (req.method == "POST" && !body.is_object()) {
    errorAnswer(res, 400, "BAD_REQUEST", "Некорректный запрос");
    return;
  }
  // Missing keys and non-string values both read as empty.
  auto str = [&](const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };

  if (op == "/api/v1/auth/email/request" && req.method == "POST") {
    std::string email = str("email");
    if (email.empty()) {
      errorAnswer(res, 400, "INVALID_EMAIL", "Некорректный email");
      return;
    }
    std::string code = options_.fixedCode;
    // Six digits, zero-padded: a draw of 42 gives '000042'.
    if (code.empty()) code = vx::sprintf("%06d", static_cast<int>(fastRandomBelow(1000000)));
    std::string challenge = randomId("ch-", 8);
    {
      std::lock_guard lk(mu_);
      // Codes are kept per email, so a second request replaces the code that every open challenge
      // for that email is checked against.
      codes_[email] = code;
      challenges_[challenge] = email;
    }
    if (!options_.quiet) std::cerr << "emulator: code for " << email << " is " << code << "\n";
    answer(res, 200, {{"challengeId", challenge}});
    return;
  }
  if (op == "/api/v1/auth/email/verify" && req.method == "POST") {
    std::string challenge = str("challengeId"), code = str("code");
    std::lock_guard lk(mu_);
    auto ch = challenges_.find(challenge);
    if (ch == challenges_.end()) {
      errorAnswer(res, 400, "CHALLENGE_EXPIRED", "Код устарел, запросите новый");
      return;
    }
    if (codes_[ch->second] != code) {
      // A wrong code leaves the challenge in place, so the client may try again.
      answer(res, 200, Json::object());  // no token: the client shows its own text
      return;
    }
    std::string token = randomId("tok-", 16);
    tokens_[token] = ch->second;
    // A challenge is single-use: verifying it again answers CHALLENGE_EXPIRED.
    challenges_.erase(ch);
    answer(res, 200, {{"sessionToken", token}});
    return;
  }

  // Every operation below needs a valid bearer token.
  std::string email = tokenEmail(req);
  if (email.empty()) {
    errorAnswer(res, 401, "UNAUTHORIZED", "");
    return;
  }
  if (op == "/api/v1/auth/logout" && req.method == "POST") {
    std::lock_guard lk(mu_);
    tokens_.erase(req.get_header_value("Authorization").substr(7));
    answer(res, 200, Json::object());
    return;
  }
  if (op == "/api/v1/me" && req.method == "GET") {
    answer(res, 200, {{"user", {{"id", "u-" + email}, {"status", "active"}}}});
    return;
  }
  if (op == "/api/v1/servers" && req.method == "GET") {
    std::lock_guard lk(mu_);
    answer(res, 200, {{"servers", servers_}});
    return;
  }
  if (op == "/api/v1/vpn/sessions" && req.method == "POST") {
    for (const char* key : {"serverId", "deviceId", "clientPublicKey"}) {
      if (str(key).empty()) {
        errorAnswer(res, 400, "BAD_REQUEST", vx::sprintf("missing %s", key));
        return;
      }
    }
    Json a = demoAssignment();
    std::lock_guard lk(mu_);
    // Ids run s-1, s-2 and so on in creation order; the admin patch is merged after the id is set,
    // so it can override the id as well.
    std::string id = vx::sprintf("s-%d", ++counter_);
    a["session"]["id"] = id;
    a.merge_patch(assignmentPatch_);
    sessions_[id] = "active";
    answer(res, 200, a);
    return;
  }
  const std::string prefix = "/api/v1/vpn/sessions/";
  if (op.starts_with(prefix) && req.method == "POST") {
    // 's-3/heartbeat' splits into id 's-3' and action 'heartbeat'; with no slash the action is
    // empty, and like any unknown action it ends at 404 NOT_FOUND.
    std::string rest = op.substr(prefix.size());
    auto slash = rest.find('/');
    std::string id = rest.substr(0, slash),
                action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    std::lock_guard lk(mu_);
    auto s = sessions_.find(id);
    if (s == sessions_.end()) {
      errorAnswer(res, 404, "SESSION_NOT_FOUND", "");
      return;
    }
    if (action == "heartbeat") {
      std::string state = s->second == "stopped" ? "stopped" : "active";
      // An admin-set state is used once, by whichever session sends the next heartbeat, and then
      // cleared.
      if (!nextHeartbeat_.empty()) {
        state = nextHeartbeat_;
        nextHeartbeat_.clear();
      }
      answer(res, 200, {{"state", state}});
      return;
    }
    if (action == "stop") {
      s->second = "stopped";
      answer(res, 200, Json::object());
      return;
    }
  }
  errorAnswer(res, 404, "NOT_FOUND", "");
}

void ServiceEmulator::admin(const httplib::Request& req, httplib::Response& res) {
  // An empty body counts as {}; any other body must be a JSON object, for GET as well.
  Json body = Json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
  if (!body.is_object()) {
    answer(res, 400, {{"error", "body is not a JSON object"}});
    return;
  }
  const std::string& p = req.path;
  if (p == "/admin/fault" && req.method == "POST") {
    Fault f;
    // Defaults: status 0 (delay only) and count 1 (a single request); path is the operation form,
    // e.g. '/api/v1/me'.
    f.status = body.value("status", 0);
    f.code = body.value("code", "");
    f.message = body.value("message", "");
    f.rawBody = body.value("body", "");
    f.delayMs = body.value("delayMs", 0);
    f.count = body.value("count", 1);
    setFault(body.value("path", ""), f);
  } else if (p == "/admin/faults/clear" && req.method == "POST") {
    clearFaults();
  } else if (p == "/admin/heartbeat" && req.method == "POST") {
    setHeartbeatState(body.value("state", ""));
  } else if (p == "/admin/assignment" && req.method == "POST") {
    setAssignment(body);
  } else if (p == "/admin/servers" && req.method == "POST") {
    setServers(body.value("servers", Json::array()));
  } else if (p == "/admin/refuse" && req.method == "POST") {
    // refuse defaults to true, so a body naming only the listener refuses it.
    if (Error err = setRefusing(body.value("listener", ""), body.value("refuse", true))) {
      answer(res, 400, {{"error", err.text()}});
      return;
    }
  } else if (p == "/admin/code" && req.method == "GET") {
    answer(res, 200, {{"code", lastCode(req.get_param_value("email"))}});
    return;
  } else if (p == "/admin/requests" && req.method == "GET") {
    Json list = Json::array();
    // requests() returns a copy taken under mu_, so the list is built without holding the lock.
    for (const auto& r : requests()) {
      list.push_back(
          {{"method", r.method}, {"path", r.path}, {"body", r.body}, {"headers", r.headers}});
    }
    answer(res, 200, list);
    return;
  } else if (p == "/admin/requests/clear" && req.method == "POST") {
    clearRequests();
  } else {
    answer(res, 404, {{"error", "unknown admin operation"}});
    return;
  }
  // Each mutating operation that succeeds answers 200 with an empty object.
  answer(res, 200, Json::object());
}

}  // namespace vx::server
