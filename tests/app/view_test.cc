/*
 * Tests the application's view layer. friendly turns service error codes into fixed texts, the
 * view record serialises with a fixed key order and leaves out a notice's address, events reach
 * the window only after startup, and bindings dispatch by exact name with an argument array.
 * AppTest opens a real Store in a temporary folder with fake system, secrets and processes, and
 * hands App a callback that runs each function it is given at once.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/bindings.h"
#include "app/messages.h"
#include "platform/fake/fakes.h"
#include "recording_context.h"
#include "service/api_error.h"
#include "state/log.h"
#include "temp_dir.h"

namespace vx::app {
namespace {

// Builds an Error carrying APIError details; with no message, the text falls back to the status,
// so apiError(502, "", "") reads "Сервер ответил 502".
Error apiError(int status, std::string code, std::string message) {
  auto d = std::make_shared<service::APIError>();
  d->status = status;
  d->code = std::move(code);
  d->message = std::move(message);
  std::string text = d->message.empty() ? "Сервер ответил " + std::to_string(status) : d->message;
  return Error(std::move(text), d);
}

// Known codes override the server's message, unknown or lower-case codes fall back to the message
// or the status text, a wrapped error is still recognised, and a plain error keeps its own text.
TEST(Friendly, ServiceCodesBecomeFixedTexts) {
  struct Case {
    Error err;
    const char* want;
  } cases[] = {
      {apiError(403, "USER_BLOCKED", "blocked by admin"), "Аккаунт заблокирован. Напишите в поддержку"},
      {apiError(503, "SERVER_NOT_AVAILABLE", ""), "Сервер сейчас недоступен, попробуйте через минуту"},
      {apiError(504, "PEER_PROVISION_TIMEOUT", "x"), "Сервер сейчас недоступен, попробуйте через минуту"},
      {apiError(409, "TOO_MANY_ACTIVE_SESSIONS", "x"), "VELARIX уже включён на другом компьютере"},
      {apiError(400, "OTHER", "Неверный email"), "Неверный email"},
      {apiError(502, "", ""), "Сервер ответил 502"},
      {apiError(403, "user_blocked", ""), "Сервер ответил 403"},  // codes are case-sensitive
      {Error::wrap("session", apiError(403, "USER_BLOCKED", "")), "Аккаунт заблокирован. Напишите в поддержку"},
      {Error("dial tcp: connection refused"), "dial tcp: connection refused"},
  };
  // The error's text is printed with a failure to name the case.
  for (const auto& c : cases) EXPECT_EQ(friendly(c.err), c.want) << c.err.text();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system.root = dir.path();
    // Store::open writes state.json and starts the log inside the temporary folder.
    opened = Store::open(system, secrets);
    ASSERT_FALSE(opened.error);
  }
  // The log path is process-wide, so it is forgotten before the next test opens its own.
  void TearDown() override { closeLog(); }
  std::unique_ptr<App> makeApp() {
    // The callback runs each function immediately, so its effects are visible as soon as the call
    // returns.
    return std::make_unique<App>(AppDeps{*opened.store, processes, false, [](std::function<void()> f) { f(); }});
  }

  testing::TempDir dir;
  platform::FakeSystem system;
  platform::FakeSecrets secrets;
  platform::FakeProcesses processes;
  OpenedStore opened;
  testing::RecordingContext ctx;
};

TEST_F(AppTest, InitialViewAndItsJsonShape) {
  opened.store->update([](State& s) {
    s.email = "a@b.c";
    s.protocol = "ghost";
  });
  auto app = makeApp();
  auto j = toJson(app->GetState());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Key order is checked as well as the keys; stage is "login" because no token is stored.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "stage", "email", "autostart", "tunnel", "busy", "message",
                                            "error", "notice", "protocol", "transport", "xrayReady"}));
  EXPECT_EQ(j.dump(), R"({"version":"0.1.18","stage":"login","email":"a@b.c","autostart":false,"tunnel":"off",)"
                      R"("busy":false,"message":"","error":"","notice":null,"protocol":"ghost","transport":"",)"
                      R"("xrayReady":false})");
}

TEST_F(AppTest, EventsStartWithTheWindowAndCarryTheWholeRecord) {
  auto app = makeApp();
  // Before startup there is no window, so set changes the record without emitting.
  app->set([](ViewState& v) { v.message = "before"; });
  EXPECT_TRUE(ctx.events.empty());
  EXPECT_EQ(app->GetState().message, "before");

  // Without a stored token, startup sends no event.
  app->startup(ctx);  // no token: nothing to show yet
  EXPECT_TRUE(ctx.events.empty());
  app->set([](ViewState& v) { v.busy = true; });
  // The first event carries the whole record, including the message set before startup.
  ASSERT_EQ(ctx.events.size(), 1u);
  EXPECT_EQ(ctx.events[0].name, "state");
  EXPECT_EQ(ctx.events[0].data["message"], "before");
  EXPECT_EQ(ctx.events[0].data["busy"], true);
  EXPECT_TRUE(ctx.events[0].data["notice"].is_null());
}

TEST_F(AppTest, StartupWithAStoredTokenShowsTheMainScreen) {
  // The token stays plain in the Store's memory and is sealed only in the file.
  opened.store->update([](State& s) { s.token = "t"; });
  auto app = makeApp();
  app->startup(ctx);
  EXPECT_EQ(app->GetState().stage, "main");
  ASSERT_FALSE(ctx.events.empty());
  EXPECT_EQ(ctx.events.back().data["stage"], "main");
}

TEST_F(AppTest, FailShowsTheFriendlyTextAndKeepsTheMessage) {
  auto app = makeApp();
  app->set([](ViewState& v) {
    v.busy = true;
    v.message = "progress";
  });
  Error e = apiError(409, "TOO_MANY_ACTIVE_SESSIONS", "");
  // fail returns an error that wraps the one it was given.
  EXPECT_TRUE(app->fail(e).wraps(e));
  ViewState v = app->GetState();
  // busy is cleared and message kept, while error gets the fixed text for the code.
  EXPECT_FALSE(v.busy);
  EXPECT_EQ(v.message, "progress");
  EXPECT_EQ(v.error, "VELARIX уже включён на другом компьютере");
}

TEST_F(AppTest, ClearNoServerTouchesOnlyThatText) {
  auto app = makeApp();
  // Only the exact kNoService text is cleared; any other error text survives.
  app->set([](ViewState& v) { v.error = std::string(kNoService); });
  app->clearNoServer();
  EXPECT_EQ(app->GetState().error, "");
  app->set([](ViewState& v) { v.error = "Код не подошёл"; });
  app->clearNoServer();
  EXPECT_EQ(app->GetState().error, "Код не подошёл");
}

TEST_F(AppTest, NoticeTravelsWithoutItsAddress) {
  auto app = makeApp();
  app->show(Notice{"update", "Доступна версия 0.2.0", "text", "Скачать", "https://dl.velarix.example/x"});
  auto j = toJson(app->GetState());
  // The Notice's fifth field is not in the JSON.
  EXPECT_EQ(j["notice"].dump(), R"({"kind":"update","title":"Доступна версия 0.2.0","text":"text","action":"Скачать"})");
}

TEST_F(AppTest, BringForwardRaisesWithoutPinning) {
  auto app = makeApp();
  // Before startup there is no context to raise, so no ops are recorded.
  app->bringForward();  // before the window exists: nothing
  EXPECT_TRUE(ctx.ops.empty());
  app->startup(ctx);
  app->bringForward();
  // Turning always-on-top on and then off brings the window forward without leaving it pinned.
  EXPECT_EQ(ctx.ops, (std::vector<std::string>{"unminimise", "show", "top:on", "top:off"}));
}

TEST_F(AppTest, BindingsDispatchByExactName) {
  auto app = makeApp();
  AppBindings bindings(*app);
  auto state = bindings.call("GetState", shell::Json::array());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ((*state)["stage"], "login");
  // A lower-case name is refused, and so is an object in place of the argument array.
  EXPECT_FALSE(bindings.call("getstate", shell::Json::array()).ok());
  EXPECT_FALSE(bindings.call("GetState", shell::Json::object()).ok());
  ASSERT_TRUE(bindings.call("OpenLog", shell::Json::array()).ok());
  // OpenLog reaches the processes fake exactly once.
  EXPECT_EQ(processes.opened.size(), 1u);
}

}  // namespace
}  // namespace vx::app
