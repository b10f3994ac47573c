// The emulator's own promises that the end-to-end scripts rely on: the admin interface, refused
// listeners that come back, and the download site.

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "fixture.h"
#include "service/http_client.h"
#include "service_emulator.h"

namespace vx::server {
namespace {

using service::HttpClient;
using service::HttpOptions;
using service::HttpRequest;
using service::testing::demoCerts;
using service::testing::TempDir;

// Puts latest-windows.json in the served folder before the emulator starts, opens the TLS and
// admin listeners on free ports, and builds a client that resolves both the download and the API
// host names to the one TLS port, where each host serves its own paths.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // writeFileAtomic returns a false error on success.
    ASSERT_FALSE(writeFileAtomic(files.file("latest-windows.json"), R"({"version":"0.2.0"})"));
    EmulatorOptions o;
    o.certFile = demoCerts().cert;
    o.keyFile = demoCerts().key;
    o.filesDir = files.path();
    o.quiet = true;
    emulator = std::make_unique<ServiceEmulator>(o);
    port = *emulator->listen("127.0.0.1", 0);
    adminPort = *emulator->listenAdmin("127.0.0.1", 0);
    HttpOptions h;
    h.caFile = demoCerts().ca;
    h.noProxy = "*";
    h.timeout = std::chrono::seconds(3);
    h.resolve = {vx::sprintf("dl.velarix.example:%d:127.0.0.1", port),
                 vx::sprintf("api.velarix.example:%d:127.0.0.1", port)};
    client = std::make_unique<HttpClient>(h);
  }
  Result<service::HttpResponse> get(const std::string& host, const std::string& path) {
    HttpRequest r;
    r.url = vx::sprintf("https://%s:%d%s", host, port, path);
    return client->send(r);
  }
  // The admin interface is plain HTTP on its own loopback port, taking POSTs with JSON bodies.
  Result<service::HttpResponse> admin(const std::string& path, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = vx::sprintf("http://127.0.0.1:%d%s", adminPort, path);
    r.body = body;
    return client->send(r);
  }

  TempDir files;
  std::unique_ptr<ServiceEmulator> emulator;
  int port = 0, adminPort = 0;
  std::unique_ptr<HttpClient> client;
};

TEST_F(EmulatorTest, DownloadSiteServesItsFolder) {
  auto found = get("dl.velarix.example", "/latest-windows.json");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->status, 200);
  EXPECT_EQ(found->body, R"({"version":"0.2.0"})");
  auto missing = get("dl.velarix.example", "/nothing.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(EmulatorTest, AdminScriptsFaultsForTheNextRequestsOfAPath) {
  // The fault's path leaves out the /client prefix of the API base it applies under.
  auto set = admin("/admin/fault",
                   R"({"path":"/api/v1/me","status":401,"code":"UNAUTHORIZED","count":1})");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->status, 200);
  auto first = get("api.velarix.example", "/client/api/v1/me");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 401);
  // An unset message shows up as an empty string in the error object.
  EXPECT_EQ(first->body, R"({"error":{"code":"UNAUTHORIZED","message":""}})");
  // Unknown admin paths get 404, and a body that is not JSON gets 400.
  EXPECT_EQ(admin("/admin/nonsense", "{}")->status, 404);
  EXPECT_EQ(admin("/admin/fault", "not json")->status, 400);
}

TEST_F(EmulatorTest, RefusedListenerComesBackOnTheSamePort) {
  std::string listener = vx::sprintf("127.0.0.1:%d", port);
  // Listeners are named host:port; a false error means the change took effect.
  ASSERT_FALSE(emulator->setRefusing(listener, true));
  EXPECT_FALSE(get("dl.velarix.example", "/latest-windows.json").ok());
  ASSERT_FALSE(emulator->setRefusing(listener, false));
  // Turning refusal off brings the same port back into service.
  auto back = get("dl.velarix.example", "/latest-windows.json");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->status, 200);
  // An unknown listener yields an error.
  EXPECT_TRUE(emulator->setRefusing("127.0.0.1:1", true));  // no such listener
}

TEST(Emulator, AdminListensOnLoopbackOnly) {
  ServiceEmulator e(EmulatorOptions{});
  // Both the wildcard and a non-loopback address are refused for the admin listener.
  EXPECT_FALSE(e.listenAdmin("0.0.0.0", 0).ok());
  EXPECT_FALSE(e.listenAdmin("10.0.0.1", 0).ok());
}

}  // namespace
}  // namespace vx::server
