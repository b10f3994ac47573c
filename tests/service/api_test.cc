// The service client against the in-process emulator on 127.0.0.1: requests, headers and
// bodies, answers and their errors, and the walk over bases and the two clients.

#include "service/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"
#include "service_emulator.h"

namespace vx::service {
namespace {

using namespace std::chrono_literals;
using testing::content;
using testing::demoCerts;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestKey;

// A port on 127.0.0.1 that refuses connections.
int closedPort() {
  // Binding to port 0 lets the kernel pick a free port; once the socket is closed nothing listens
  // there, so connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Direct-route sources: loopbackCard offers the lo interface's index, noCard none, in which case
// each direct attempt fails with "tunnel is down".
std::optional<int> loopbackCard() { return static_cast<int>(if_nametoindex("lo")); }
std::optional<int> noCard() { return std::nullopt; }

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::EmulatorOptions opts;
    opts.certFile = demoCerts().cert;
    opts.keyFile = demoCerts().key;
    opts.fixedCode = "123456";
    opts.quiet = true;
    first = std::make_unique<server::ServiceEmulator>(opts);
    second = std::make_unique<server::ServiceEmulator>(opts);
    // Port 0 lets each emulator take a free port; the bases below are built from the ports
    // returned.
    firstPort = *first->listen("127.0.0.1", 0);
    secondPort = *second->listen("127.0.0.1", 0);
  }
  void TearDown() override {
    api.reset();
    first->stop();
    second->stop();
  }

  // These names reach the emulators only through the normal client's resolve entries or the direct
  // client's address pinned in the list.
  std::string firstBase() const {
    return vx::sprintf("https://api.velarix.example:%d/client", firstPort);
  }
  std::string secondBase() const {
    return vx::sprintf("https://api.velarix-mirror.example:%d/client", secondPort);
  }

  // The client over both emulators; names resolve to `normalAddr` for the normal client and
  // to 127.0.0.1 (the list's fixed address) for the direct one.
  void makeAPI(DirectRouteSource route, std::chrono::milliseconds timeout = 5000ms,
               const std::string& normalAddr = "127.0.0.1") {
    EndpointSettings s;
    s.builtinList = key.sign(content(
        1, "2099-01-01T00:00:00Z", {{firstBase(), {"127.0.0.1"}}, {secondBase(), {"127.0.0.1"}}}));
    s.publicKey = key.publicKey();
    s.primaryBase = firstBase();
    s.path = dir.file("endpoints.json");
    endpoints = std::make_unique<Endpoints>(s);
    APIOptions o;
    o.normal.caFile = o.direct.caFile = demoCerts().ca;
    o.normal.noProxy = o.direct.noProxy =
        "*";  // a proxy in the environment must not carry test traffic
    o.normal.timeout = o.direct.timeout = timeout;
    o.normal.resolve = {vx::sprintf("api.velarix.example:%d:%s", firstPort, normalAddr),
                        vx::sprintf("api.velarix-mirror.example:%d:%s", secondPort, normalAddr)};
    // Requests may run on several threads at once, so the log and the token share one mutex.
    o.log = [this](const std::string& line) {
      std::lock_guard lk(logMu);
      log.push_back(line);
    };
    // The token provider is read again for later requests; while token is empty, requests carry no
    // authorization header.
    api = NewAPI(
        *endpoints,
        [this] {
          std::lock_guard lk(logMu);
          return token;
        },
        std::move(route), o);
  }
  // Runs the two-step sign-in and takes the code the first emulator issued, so the first base must
  // be the one that answered; the token is stored under the lock the provider reads with.
  void signIn() {
    auto challenge = api->RequestCode("user@example.com");
    ASSERT_TRUE(challenge.ok()) << challenge.error().text();
    auto t = api->VerifyCode(*challenge, first->lastCode("user@example.com"));
    ASSERT_TRUE(t.ok()) << t.error().text();
    std::lock_guard lk(logMu);
    token = *t;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu);
    return log;
  }

  TestKey key;
  TempDir dir;
  std::unique_ptr<server::ServiceEmulator> first, second;
  int firstPort = 0, secondPort = 0;
  std::unique_ptr<Endpoints> endpoints;
  std::unique_ptr<API> api;
  std::mutex logMu;
  std::vector<std::string> log;
  std::string token;
};

TEST_F(ApiTest, HeadersFollowTheTokenAndGetCarriesContentTypeWithoutBody) {
  makeAPI(noCard);
  auto me = api->Me();
  ASSERT_FALSE(me.ok());
  ASSERT_NE(me.error().find<APIError>(), nullptr);
  // The unsigned call gets 401 as an APIError; it is not repeated (four requests in all) and
  // nothing is logged.
  EXPECT_EQ(me.error().find<APIError>()->status, 401);
  signIn();
  ASSERT_TRUE(api->Me().ok());

  auto reqs = first->requests();
  // Requests in order: Me without a token, RequestCode, VerifyCode, Me with the token.
  ASSERT_EQ(reqs.size(), 4u);
  const auto& signedOut = reqs[0];
  EXPECT_EQ(signedOut.method, "GET");
  EXPECT_EQ(signedOut.path, "/client/api/v1/me");
  // A GET still carries the JSON content type although its body is empty.
  EXPECT_EQ(signedOut.headers.at("content-type"), "application/json");
  EXPECT_EQ(signedOut.headers.at("user-agent"), "VELARIX-Windows/0.1.18");
  EXPECT_EQ(signedOut.headers.count("authorization"), 0u);
  EXPECT_EQ(signedOut.body, "");
  EXPECT_EQ(reqs[1].body, R"({"email":"user@example.com"})");
  EXPECT_EQ(reqs[1].headers.count("authorization"), 0u);
  EXPECT_EQ(reqs[3].headers.at("authorization"), "Bearer " + token);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ApiTest, SessionRequestAndItsFollowUps) {
  makeAPI(noCard);
  signIn();
  auto servers = api->Servers();
  ASSERT_TRUE(servers.ok()) << servers.error().text();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].status, "active");

  // Only the MTU is overridden; the other values checked below are the emulator's own.
  first->setAssignment({{"tunnel", {{"interface", {{"mtu", 1280}}}}}});
  auto a = api->CreateSession((*servers)[0].id, "pc-0123456789abcdef01234567", "Linux (build 6)",
                              "PUBKEY=");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->selectedProtocol, "wg-obfs");
  EXPECT_EQ(a->tunnel.iface.mtu, 1280);
  EXPECT_EQ(a->tunnel.peer.endpoint, "203.0.113.10:51820");
  EXPECT_EQ(a->tunnel.peer.persistentKeepaliveSeconds, 25);
  EXPECT_EQ(a->tunnel.protocolConfig.h1, "100000-100999");
  EXPECT_EQ(a->tunnel.protocolConfig.jc, 4);

  auto body = first->requests().back().body;
  EXPECT_EQ(
      body,
      R"J({"serverId":"demo-1","deviceId":"pc-0123456789abcdef01234567","deviceName":"Linux (build 6)",)J"
      R"J("clientPublicKey":"PUBKEY=","platform":"windows","requestedMode":"premium",)J"
      R"J("protocolMode":"wg-obfs","fallbackPolicy":"deny","clientCapabilities":["wg-obfs"],)J"
      R"J("allowStagingProtocol":true,"takeover":true})J");

  first->setHeartbeatState("stopped");
  // rxBytes is 2^64 - 1, the largest uint64; the body must print all its digits rather than a
  // rounded floating-point form.
  auto state = api->Heartbeat(a->session.id, 18446744073709551615ull, 7, true);
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(*state, "stopped");
  EXPECT_EQ(first->requests().back().path,
            "/client/api/v1/vpn/sessions/" + a->session.id + "/heartbeat");
  EXPECT_EQ(first->requests().back().body,
            R"({"rxBytes":18446744073709551615,"txBytes":7,"tunnelReady":true})");

  // Success is a false error for both StopSession and Logout.
  EXPECT_FALSE(api->StopSession(a->session.id));
  EXPECT_EQ(first->requests().back().body, R"({"reason":"client_stop"})");
  EXPECT_FALSE(api->Logout());
  EXPECT_EQ(first->requests().back().path, "/client/api/v1/auth/logout");
  EXPECT_EQ(first->requests().back().body, "{}");
}

TEST_F(ApiTest, CodeCheckWithoutTokenAndWithAnExpiredChallenge) {
  makeAPI(noCard);
  auto challenge = api->RequestCode("user@example.com");
  ASSERT_TRUE(challenge.ok());
  auto wrong = api->VerifyCode(*challenge, "000000");
  ASSERT_FALSE(wrong.ok());
  // A wrong code is a plain error with its own text, while an unknown challenge becomes an
  // APIError carrying the service's code.
  EXPECT_EQ(wrong.error().text(), "Код не подошёл");
  EXPECT_EQ(wrong.error().find<APIError>(), nullptr);

  auto unknown = api->VerifyCode("no-such-challenge", "123456");
  ASSERT_FALSE(unknown.ok());
  ASSERT_NE(unknown.error().find<APIError>(), nullptr);
  EXPECT_EQ(unknown.error().find<APIError>()->code, "CHALLENGE_EXPIRED");
}

TEST_F(ApiTest, ErrorAnswersBecomeAPIErrorsAndAreNotRetried) {
  struct Case {
    std::string name;
    server::Fault fault;
    int status;
    std::string code, text;
  };
  // When the body has no message, is not JSON, has a non-object error or is 3 << 20 = 3,145,728
  // bytes, the text falls back to a generic one naming the status; a code without a message is
  // still kept.
  std::vector<Case> cases = {
      {"non-JSON body",
       {.status = 500, .rawBody = "<html>oops</html>"},
       500,
       "",
       "Сервер ответил 500"},
      {"code and message",
       {.status = 403, .code = "USER_BLOCKED", .message = "Blocked"},
       403,
       "USER_BLOCKED",
       "Blocked"},
      {"code without message",
       {.status = 502, .code = "SOMETHING"},
       502,
       "SOMETHING",
       "Сервер ответил 502"},
      {"error not an object",
       {.status = 409, .rawBody = R"({"error":"busy"})"},
       409,
       "",
       "Сервер ответил 409"},
      {"oversized body",
       {.status = 500, .rawBody = std::string(3 << 20, 'x')},
       500,
       "",
       "Сервер ответил 500"},
  };
  makeAPI(loopbackCard);
  // loopbackCard makes the direct client available, yet second gets no request and nothing is
  // logged, so an error answer ends the walk at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first->setFault("/api/v1/servers", c.fault);
    auto r = api->Servers();
    ASSERT_FALSE(r.ok());
    const APIError* e = r.error().find<APIError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(second->requests().empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ApiTest, SuccessWithBrokenJsonIsADecodingError) {
  makeAPI(noCard);
  // The truncated body fails without an APIError; the next one, a number where a string belongs,
  // must fail too.
  first->setFault("/api/v1/auth/email/request", {.status = 200, .rawBody = "{\"challengeId\":"});
  auto r = api->RequestCode("a@b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().find<APIError>(), nullptr);
  first->setFault("/api/v1/auth/email/request", {.status = 200, .rawBody = R"({"challengeId":7})"});
  EXPECT_FALSE(api->RequestCode("a@b").ok());
}

TEST_F(ApiTest, MalformedSuccessfulAnswersAreErrors) {
  makeAPI(noCard);
  signIn();
  // Each body is wrong in shape, type or encoding; the last also ends without its closing brace.
  for (std::string body : {" ", "null", "[]", R"({"servers":"x"})", R"({"servers":[1]})",
                           R"({"servers":[{"id":7}]})", "{\"servers\":[{\"id\":\"\xff\"}]"}) {
    SCOPED_TRACE(body);
    first->setFault("/api/v1/servers", {.status = 200, .rawBody = body});
    EXPECT_FALSE(api->Servers().ok());
  }
  for (std::string body :
       {"[]", R"({"tunnel":"x"})", R"({"tunnel":{"interface":{"mtu":"big"}}})",
        R"({"tunnel":{"peer":{"allowedIps":[null]}}})", R"({"session":{"id":1}})",
        R"({"tunnel":{"protocolConfig":{"randomTrailers":1}}})"}) {
    SCOPED_TRACE(body);
    first->setFault("/api/v1/vpn/sessions", {.status = 200, .rawBody = body});
    EXPECT_FALSE(api->CreateSession("demo-1", "pc-1", "n", "k").ok());
  }
  // Unknown keys and nulls are fine.
  first->setFault(
      "/api/v1/vpn/sessions",
      {.status = 200, .rawBody = R"({"extra":1,"session":{"id":"s","x":[1]},"tunnel":null})"});
  // Extra keys are ignored and a null tunnel is accepted, so the call succeeds with only the
  // session id filled in.
  auto a = api->CreateSession("demo-1", "pc-1", "n", "k");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->session.id, "s");
}

TEST_F(ApiTest, RequestThatCannotBeMadeEndsAtOnce) {
  makeAPI(noCard);
  // A session id with spaces and a newline cannot form a request, so the call fails before any
  // connection: no errNoServer, no log line, no request on either emulator.
  auto r = api->Heartbeat("bad id with spaces\n", 0, 0, false);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().wraps(errNoServer()));
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(first->requests().empty() && second->requests().empty());
}

TEST_F(ApiTest, TimedOutBaseFallsThroughBothClientsToTheNextAndIsTriedSecondAfterwards) {
  // With a 700 ms timeout and the first base delaying every matching request by 5000 ms (count
  // -1), both the normal and the direct client time out there, one log line each, before the
  // second base answers.
  makeAPI(loopbackCard, 700ms);
  first->setFault("/api/v1/auth/email/request", {.delayMs = 5000, .count = -1});
  auto r = api->RequestCode("user@example.com");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr("api " + firstBase() + " /api/v1/auth/email/request (direct false): "));
  EXPECT_THAT(lines[1],
              HasSubstr("api " + firstBase() + " /api/v1/auth/email/request (direct true): "));
  size_t firstSeen = first->requests().size();
  EXPECT_EQ(firstSeen, 2u);  // once per client

  // The next call starts at the second base: first sees nothing new, second gets its second
  // request, and the endpoint list now puts the second base in front.
  ASSERT_TRUE(api->RequestCode("user@example.com").ok());
  EXPECT_EQ(first->requests().size(), firstSeen);
  EXPECT_EQ(second->requests().size(), 2u);
  EXPECT_EQ(endpoints->apiBases().front(), secondBase());
}

TEST_F(ApiTest, NoAnswerAnywhereIsErrNoServerWithOneLineAnAttempt) {
  // Both emulators stop and the bases point at refused ports; with noCard each base logs a normal
  // failure and then a direct "tunnel is down", four lines in all.
  first->stop();
  second->stop();
  firstPort = closedPort();
  secondPort = closedPort();
  makeAPI(noCard);
  auto r = api->Me();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().wraps(errNoServer()));
  EXPECT_EQ(r.error().text(), "Нет связи с сервером VELARIX. Проверьте интернет");
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr("api " + firstBase() + " /api/v1/me (direct false): "));
  EXPECT_THAT(lines[1], HasSubstr("(direct true): "));
  EXPECT_THAT(lines[1], HasSubstr("tunnel is down"));
  EXPECT_THAT(lines[2], HasSubstr("api " + secondBase() + " /api/v1/me (direct false): "));
  EXPECT_THAT(lines[3], HasSubstr("tunnel is down"));
}

// The normal client cannot get through (its route leads nowhere); the direct client reaches the
// service on the list's fixed address and still checks the certificate against the host name.
TEST_F(ApiTest, DirectClientReachesThePinnedAddressWhenTheNormalRouteFails) {
  // Each of the two sign-in requests logs only a normal-client failure before the direct client
  // succeeds; Me then makes the third request on first.
  makeAPI(loopbackCard, 5000ms, "127.0.0.2");
  signIn();
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("(direct false)"));
  ASSERT_TRUE(api->Me().ok());
  EXPECT_EQ(first->requests().size(), 3u);
}

TEST_F(ApiTest, DirectClientRefusesACertificateForAnotherName) {
  // The list pins "evil.example" to the emulator, whose certificate does not name it.
  EndpointSettings s;
  s.builtinList = key.sign(
      content(1, "2099-01-01T00:00:00Z",
              {{vx::sprintf("https://evil.example:%d/client", firstPort), {"127.0.0.1"}}}));
  s.publicKey = key.publicKey();
  s.primaryBase = vx::sprintf("https://evil.example:%d/client", firstPort);
  endpoints = std::make_unique<Endpoints>(s);
  APIOptions o;
  o.normal.caFile = o.direct.caFile = demoCerts().ca;
  o.normal.noProxy = o.direct.noProxy =
      "*";  // a proxy in the environment must not carry test traffic
  o.normal.resolve = {vx::sprintf("evil.example:%d:127.0.0.2", firstPort)};
  o.log = [this](const std::string& line) { log.push_back(line); };
  api = NewAPI(
      *endpoints, [] { return std::string(); }, loopbackCard, o);
  auto r = api->Me();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().wraps(errNoServer()));
  EXPECT_TRUE(first->requests().empty());
}

TEST_F(ApiTest, ConcurrentRequestsShareTheClients) {
  makeAPI(loopbackCard);
  signIn();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Six threads each make five Me calls; all 30 must succeed over the shared clients.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) ok += api->Me().ok() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

}  // namespace
}  // namespace vx::service
