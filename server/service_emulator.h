#pragma once
// The service emulator: the service's HTTPS JSON API with in-memory accounts, the endpoint-list
// mirrors and the download site, for the demo and the tests. A test scripts it directly (in
// process) or through the loopback-only admin interface: a status for the next requests of a
// path, a delay, listeners that refuse connections, the next heartbeat state, the assignment.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace vx::server {

using Json = nlohmann::json;

struct EmulatorOptions {
  std::string certFile, keyFile;  // the server certificate (from the demo CA) and its key
  std::string fixedCode;          // every code request gets this code; empty: random six digits
  std::string endpointsFile;      // served for every path ending in "/endpoints.json"
  std::string filesDir;           // the download site: other GET paths map into this folder
  bool quiet = false;             // no request lines on standard error
};

// What happens to the next requests of one path (the part from "/api/v1/" on, or the whole path).
struct Fault {
  int status = 0;  // 0: answer normally
  std::string code, message;
  std::string rawBody;  // sent as is in place of the {"error":...} body when not empty
  int delayMs = 0;      // wait before answering
  int count = 1;        // how many requests it applies to; -1: until cleared
};

struct RecordedRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

class ServiceEmulator {
 public:
  explicit ServiceEmulator(EmulatorOptions options);
  ~ServiceEmulator();
  ServiceEmulator(const ServiceEmulator&) = delete;
  ServiceEmulator& operator=(const ServiceEmulator&) = delete;

  // Starts an HTTPS listener; port 0 picks one. Returns the port.
  Result<int> listen(const std::string& host, int port);
  // Starts the admin interface (plain HTTP); only loopback addresses are accepted.
  Result<int> listenAdmin(const std::string& host, int port);
  // Closes a listener so that connections to it are refused, or opens it again.
  Error setRefusing(const std::string& hostPort, bool refusing);
  void stop();

  void setFault(const std::string& path, Fault fault);
  void clearFaults();
  void setHeartbeatState(const std::string& state);
  void setAssignment(const Json& patch);  // merged over the built-in demo assignment
  void setServers(const Json& servers);
  std::string lastCode(const std::string& email) const;
  std::vector<RecordedRequest> requests() const;
  void clearRequests();

 private:
  struct Listener;
  struct Account;
  void route(const httplib::Request& req, httplib::Response& res);
  void admin(const httplib::Request& req, httplib::Response& res);
  void api(const std::string& op, const httplib::Request& req, httplib::Response& res);
  std::string tokenEmail(const httplib::Request& req);
  void waitFor(std::chrono::milliseconds d);
  Error startListener(Listener& l);

  EmulatorOptions options_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unique_ptr<Listener> admin_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, std::string> codes_;       // email -> last code
  std::map<std::string, std::string> challenges_;  // challenge id -> email
  std::map<std::string, std::string> tokens_;      // token -> email
  std::map<std::string, std::string> sessions_;    // session id -> state
  std::string nextHeartbeat_;
  Json assignmentPatch_ = Json::object();
  Json servers_;
  std::vector<RecordedRequest> requests_;
  uint64_t counter_ = 0;
};

}  // namespace vx::server
