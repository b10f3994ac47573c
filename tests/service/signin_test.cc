// Sign-in, the account refresh and sign-out, through the application object against the
// in-process emulator.

#include <gtest/gtest.h>

#include "../app/recording_context.h"
#include "app/app.h"
#include "app/bindings.h"
#include "base/atomic_file.h"
#include "fixture.h"
#include "platform/fake/fakes.h"
#include "service/api.h"
#include "service_emulator.h"
#include "state/log.h"
#include "state/store.h"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using service::testing::content;
using service::testing::demoCerts;
using service::testing::TempDir;
using service::testing::TestKey;

// Signs in against the emulator, whose verification code is always "123456". Endpoints point at
// the emulator's port. The API's normal client trusts the demo CA, skips proxies and times out
// after 2 s. The card source is always empty.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::EmulatorOptions opts;
    opts.certFile = demoCerts().cert;
    opts.keyFile = demoCerts().key;
    opts.fixedCode = "123456";
    opts.quiet = true;
    emulator = std::make_unique<server::ServiceEmulator>(opts);
    port = *emulator->listen("127.0.0.1", 0);

    system.root = dir.path();
    // The store lives under the fake system root, which is the temporary folder.
    opened = Store::open(system, secrets);
    ASSERT_FALSE(opened.error);

    // The base includes the emulator's port, so requests reach it without a pinned address.
    std::string base = vx::sprintf("https://api.velarix.example:%d/client", port);
    service::EndpointSettings s;
    s.builtinList = key.sign(content(1, "2099-01-01T00:00:00Z", {{base, {"127.0.0.1"}}}));
    s.publicKey = key.publicKey();
    s.primaryBase = base;
    endpoints = std::make_unique<service::Endpoints>(s);
    service::APIOptions o;
    o.normal.caFile = demoCerts().ca;
    o.normal.noProxy = "*";
    o.normal.timeout = 2s;
    o.normal.resolve = {vx::sprintf("api.velarix.example:%d:127.0.0.1", port)};
    o.log = [](const std::string&) {};
    Store* store = opened.store.get();
    // The token is read from the store on every request, so sign-in and sign-out take effect
    // without rebuilding the API.
    api = service::NewAPI(
        *endpoints, [store] { return store->get().token; }, [] { return std::optional<int>(); }, o);

    // The runner calls each task at once, so every App call has finished before GetState is read.
    AppDeps deps{*opened.store, processes, false, [](std::function<void()> f) { f(); }};
    deps.api = api.get();
    app = std::make_unique<App>(std::move(deps));
  }
  void TearDown() override {
    emulator->stop();
    closeLog();
  }
  State stored() { return opened.store->get(); }
  // Counts by suffix, because recorded paths carry the base's "/client" prefix.
  size_t requestsTo(const std::string& op) {
    size_t n = 0;
    for (const auto& r : emulator->requests()) n += r.path.ends_with(op) ? 1 : 0;
    return n;
  }
  void signIn() {
    app->RequestCode("user@example.com");
    app->VerifyCode("123456");
    ASSERT_EQ(app->GetState().stage, "main");
  }

  TestKey key;
  TempDir dir;
  std::unique_ptr<server::ServiceEmulator> emulator;
  int port = 0;
  platform::FakeSystem system;
  platform::FakeSecrets secrets;
  platform::FakeProcesses processes;
  OpenedStore opened;
  std::unique_ptr<service::Endpoints> endpoints;
  std::unique_ptr<service::API> api;
  std::unique_ptr<App> app;
  testing::RecordingContext ctx;
};

TEST_F(SignInTest, CodeRequestThenCodeCheckReachesTheMainScreen) {
  // The address is trimmed and lower-cased before it is shown, stored and sent.
  app->RequestCode("  User@Example.COM \t");
  ViewState v = app->GetState();
  EXPECT_EQ(v.stage, "code");
  EXPECT_EQ(v.email, "user@example.com");
  EXPECT_EQ(v.message, "Код отправлен на user@example.com");
  EXPECT_FALSE(v.busy);
  EXPECT_EQ(stored().email, "user@example.com");
  EXPECT_EQ(emulator->requests().back().body, R"({"email":"user@example.com"})");

  // A code of only spaces is refused locally and nothing is sent.
  app->VerifyCode("   ");
  EXPECT_EQ(app->GetState().error, "Введите код из письма");
  EXPECT_EQ(requestsTo("/auth/email/verify"), 0u);

  // A wrong code keeps the code stage, shows an error and leaves busy off.
  app->VerifyCode("000000");
  v = app->GetState();
  EXPECT_EQ(v.error, "Код не подошёл");
  EXPECT_EQ(v.stage, "code");
  EXPECT_FALSE(v.busy);

  // Spaces around the code are trimmed. Success stores a token and is followed by exactly one
  // account request.
  app->VerifyCode(" 123456 ");
  v = app->GetState();
  EXPECT_EQ(v.stage, "main");
  EXPECT_EQ(v.message, "");
  EXPECT_EQ(v.error, "");
  EXPECT_FALSE(v.busy);
  EXPECT_FALSE(stored().token.empty());
  EXPECT_EQ(requestsTo("/api/v1/me"), 1u);  // the account refresh right after
  auto onDisk = readFile(opened.store->path());
  ASSERT_TRUE(onDisk.ok());
  EXPECT_EQ(onDisk->find(stored().token), std::string::npos);  // sealed on disk
}

TEST_F(SignInTest, AddressWithoutAtSignIsRefusedLocally) {
  // Without "@" the address is refused locally: the stage stays at login and nothing is sent.
  app->RequestCode("user.example.com");
  EXPECT_EQ(app->GetState().error, "Введите email");
  EXPECT_EQ(app->GetState().stage, "login");
  EXPECT_TRUE(emulator->requests().empty());

  app->RequestCode("@");  // the service decides
  EXPECT_EQ(requestsTo("/auth/email/request"), 1u);
  EXPECT_EQ(app->GetState().stage, "code");
}

TEST_F(SignInTest, ServiceErrorsShowTheirTexts) {
  // The 403 with code USER_BLOCKED is shown with the app's own text, not the service's message.
  emulator->setFault("/api/v1/auth/email/request",
                     {.status = 403, .code = "USER_BLOCKED", .message = "blocked"});
  app->RequestCode("user@example.com");
  ViewState v = app->GetState();
  EXPECT_EQ(v.error, "Аккаунт заблокирован. Напишите в поддержку");
  EXPECT_EQ(v.stage, "login");
  EXPECT_FALSE(v.busy);

  // A 4 s delay exceeds the 2 s timeout and yields the no-connection text.
  emulator->setFault("/api/v1/auth/email/request", {.delayMs = 4000});
  app->RequestCode("user@example.com");
  EXPECT_EQ(app->GetState().error, "Нет связи с сервером VELARIX. Проверьте интернет");
}

TEST_F(SignInTest, BackToLoginKeepsTheAddress) {
  app->RequestCode("user@example.com");
  app->set([](ViewState& v) { v.error = "x"; });
  // Going back clears the message and error but keeps the typed address.
  app->BackToLogin();
  ViewState v = app->GetState();
  EXPECT_EQ(v.stage, "login");
  EXPECT_EQ(v.message, "");
  EXPECT_EQ(v.error, "");
  EXPECT_EQ(v.email, "user@example.com");
}

// The emulator refuses the stale token at startup. The app signs out, clears the token and
// autoConnect, keeps the email, and emits an event with the same message.
TEST_F(SignInTest, RefusedStoredTokenAtStartupSignsOut) {
  opened.store->update([](State& s) {
    s.token = "stale-token";
    s.email = "old@example.com";
    s.autoConnect = true;
  });
  app->startup(ctx);
  ViewState v = app->GetState();
  EXPECT_EQ(v.stage, "login");
  EXPECT_EQ(v.message, "Войдите ещё раз");
  EXPECT_EQ(stored().token, "");
  EXPECT_FALSE(stored().autoConnect);
  EXPECT_EQ(stored().email, "old@example.com");
  ASSERT_FALSE(ctx.events.empty());
  EXPECT_EQ(ctx.events.back().data["message"], "Войдите ещё раз");
}

TEST_F(SignInTest, FailingRefreshOnlySetsTheErrorAndSuccessClearsTheNoServerText) {
  signIn();
  // A 500 is shown with its status and the main screen stays.
  emulator->setFault("/api/v1/me", {.status = 500});
  app->Refresh();
  EXPECT_EQ(app->GetState().error, "Сервер ответил 500");
  EXPECT_EQ(app->GetState().stage, "main");
  app->Refresh();  // a later success leaves other errors alone
  EXPECT_EQ(app->GetState().error, "Сервер ответил 500");

  emulator->setFault("/api/v1/me", {.delayMs = 4000});
  app->Refresh();
  // A timeout on the account request yields the no-connection text.
  EXPECT_EQ(app->GetState().error, "Нет связи с сервером VELARIX. Проверьте интернет");
  app->Refresh();
  // The next success clears only the no-connection text.
  EXPECT_EQ(app->GetState().error, "");
  EXPECT_EQ(app->GetState().stage, "main");
}

// With no stored token, Refresh sends nothing.
TEST_F(SignInTest, RefreshWithoutTokenAsksNothing) {
  app->Refresh();
  EXPECT_TRUE(emulator->requests().empty());
}

TEST_F(SignInTest, LogoutTellsTheServiceWithTheOldTokenAndShowsNoMessage) {
  signIn();
  std::string token = stored().token;
  AppBindings bindings(*app);
  // Logout is called through the bindings and returns null.
  auto r = bindings.call("Logout", shell::Json::array());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  auto last = emulator->requests().back();
  EXPECT_EQ(last.path, "/client/api/v1/auth/logout");
  // The logout request still carries the token that was current before sign-out.
  EXPECT_EQ(last.headers["authorization"], "Bearer " + token);
  ViewState v = app->GetState();
  EXPECT_EQ(v.stage, "login");
  EXPECT_EQ(v.message, "");
  // After sign-out the stage is login with no message, the tunnel is off and the token is cleared.
  EXPECT_EQ(v.tunnel, "off");
  EXPECT_EQ(stored().token, "");
}

TEST_F(SignInTest, BindingsPassTheTypedText) {
  AppBindings bindings(*app);
  // The typed text is passed as the one array element, and each call returns null.
  auto r = bindings.call("RequestCode", shell::Json::array({"user@example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(app->GetState().stage, "code");
  ASSERT_TRUE(bindings.call("VerifyCode", shell::Json::array({"123456"})).ok());
  EXPECT_EQ(app->GetState().stage, "main");
  ASSERT_TRUE(bindings.call("BackToLogin", shell::Json::array()).ok());
  ASSERT_TRUE(bindings.call("Refresh", shell::Json::array()).ok());
}

}  // namespace
}  // namespace vx::app
