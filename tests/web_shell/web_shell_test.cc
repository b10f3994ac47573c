/*
 * Runs the web shell on a background thread with a system-chosen port, reads its URL from an
 * announce pipe, and talks to it over HTTP. Calls to /api/call need the X-Velarix-Token header to
 * match the 48-character token exactly, and malformed bodies get 400 without reaching the
 * bindings. The page and the event stream need the token in the query, and a foreign Host header
 * is refused. Each run is stopped by raising SIGTERM, which must end the event stream and run
 * onShutdown once.
 */
#include "shell/web/web_shell.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

namespace vx::shell::web {
namespace {

using namespace std::chrono_literals;

class EchoBindings : public Bindings {
 public:
  // Records every method name that reaches the bindings; the lock guards calls because the server
  // and the test thread both touch it.
  Result<Json> call(std::string_view method, const Json& args) override {
    std::lock_guard lock(mu);
    calls.emplace_back(method);
    if (method == "Echo") return Json(args);
    return Error("unknown method " + std::string(method));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// One run of the web shell on a thread, with its address read from the announce pipe.
class WebShellRun : public ::testing::Test {
 protected:
  // Order matters: the pipe exists before the shell is built so the shell can announce on it, and
  // SetUp waits for both the announce line and onStartup's context before any test talks to the
  // server.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    announceRead_ = ::fdopen(fds[0], "r");
    announceWrite_ = ::fdopen(fds[1], "w");
    WebShell shell({.port = 0, .watchStdin = false, .announce = announceWrite_});
    Callbacks callbacks;
    callbacks.onStartup = [this](Context& ctx) { context_.set_value(&ctx); };
    callbacks.onShutdown = [this] { ++shutdowns_; };
    // The shell and callbacks are copied into the task. bindings_ and the promise stay in the
    // fixture, which outlives the run because TearDown stops the run before anything is destroyed.
    runner_ = std::async(std::launch::async, [this, shell, callbacks]() mutable {
      return shell.run(WindowOptions{}, bindings_, callbacks);
    });
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, announceRead_), nullptr);
    const std::string url(line);
    const auto portAt = url.find(':', 7) + 1;
    port_ = std::stoi(url.substr(portAt));
    token_ = url.substr(url.find("token=") + 6);
    // fgets keeps the trailing newline, so it is trimmed off the token.
    token_.erase(token_.find_last_not_of("\n") + 1);
    // Blocks until onStartup hands over the context the tests use to emit events.
    ctx_ = context_.get_future().get();
  }

  void TearDown() override {
    // runner_ becomes invalid after stopRun calls get, so a run that a test already stopped is not
    // stopped twice.
    if (runner_.valid()) stopRun();
    std::fclose(announceRead_);
    std::fclose(announceWrite_);
  }

  Error stopRun() {
    // raise sends SIGTERM to this whole process; the test relies on the shell handling it and
    // returning from run within 10 seconds.
    std::raise(SIGTERM);
    if (runner_.wait_for(10s) != std::future_status::ready) return Error("web shell did not stop");
    return runner_.get();
  }

  httplib::Client client() {
    // A new client for each use, aimed at the loopback address and the announced port, with a
    // 5-second read timeout.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Result call(const std::string& body, const std::string& token) {
    httplib::Headers headers;
    // An empty token sends no header at all, which covers the missing-header case.
    if (!token.empty()) headers.emplace("X-Velarix-Token", token);
    return client().Post("/api/call", headers, body, "application/json");
  }

  EchoBindings bindings_;
  std::promise<Context*> context_;
  Context* ctx_ = nullptr;
  std::atomic<int> shutdowns_{0};
  std::future<Error> runner_;
  std::FILE* announceRead_ = nullptr;
  std::FILE* announceWrite_ = nullptr;
  int port_ = 0;
  std::string token_;
};

TEST_F(WebShellRun, CallsNeedTheToken) {
  ASSERT_EQ(token_.size(), 48u);
  for (const std::string& token :
       {std::string(), std::string("0"), token_.substr(1), token_ + "0"}) {
    auto res = call(R"({"method":"Echo","args":[1]})", token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << token;
  }
  EXPECT_TRUE(bindings_.recorded().empty()) << "a refused call never reaches the program";

  auto ok = call(R"({"method":"Echo","args":[1,"два",null]})", token_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // A success carries the result with error set to null; the failure below is the reverse.
  EXPECT_EQ(Json::parse(ok->body), Json::parse(R"({"result":[1,"два",null],"error":null})"));

  auto failed = call(R"({"method":"Nope"})", token_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(Json::parse(failed->body),
            Json::parse(R"({"result":null,"error":"unknown method Nope"})"));

  // Empty, truncated, non-object, method missing, non-string method and non-array args bodies must
  // each get 400.
  for (const char* body : {"", "{", "[]", R"({"args":[]})", R"({"method":["Echo"]})",
                           R"({"method":"Echo","args":"x"})"}) {
    auto res = call(body, token_);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // Only the two well-formed calls reach the bindings, so both the 403 and the 400 requests stop
  // before them.
  EXPECT_EQ(bindings_.recorded(), (std::vector<std::string>{"Echo", "Nope"}));
}

TEST_F(WebShellRun, ServesThePageOnlyWithTheToken) {
  auto c = client();
  EXPECT_EQ(c.Get("/")->status, 403);
  EXPECT_EQ(c.Get("/?token=" + token_.substr(2))->status, 403);
  auto page = c.Get("/?token=" + token_);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(token_), std::string::npos) << "the bridge carries the run's token";
  EXPECT_LT(page->body.find("'velarix'"), page->body.find("<script src=\"app.js\">"));

  auto script = c.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(c.Get("/nothing.js")->status, 404);
  // An encoded "../" path is not served.
  EXPECT_EQ(c.Get("/%2e%2e/CMakeLists.txt")->status, 404);

  // A request addressed to another host name (DNS rebinding) is refused.
  auto foreign = c.Get("/app.js", {{"Host", "rebound.example:" + std::to_string(port_)}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(WebShellRun, EventsReachTheStreamAndEndWithTheRun) {
  EXPECT_EQ(client().Get("/api/events")->status, 403);

  std::promise<std::string> received;
  std::thread reader([&] {
    std::string buffer;
    bool done = false;
    auto c = client();
    c.Get("/api/events?token=" + token_, [&](const char* data, size_t len) {
      buffer.append(data, len);
      // Done once a "data: " line that follows a blank line is itself ended by a blank line. The
      // callback keeps returning true, so this thread stays blocked until the run closes the
      // stream.
      if (!done && buffer.find("\n\ndata: ") != std::string::npos &&
          buffer.rfind("\n\n") > buffer.find("data: ")) {
        done = true;
        received.set_value(buffer);
      }
      return true;  // keep reading until the run ends the stream
    });
    // If the stream ends without a full frame, the partial buffer is still handed over so
    // future.get does not hang.
    if (!done) received.set_value(buffer);
  });

  auto future = received.get_future();
  // The stream may not be open yet: send until it arrives (bounded).
  for (int i = 0; i < 100 && future.wait_for(50ms) != std::future_status::ready; ++i) {
    ctx_->emit("state", Json{{"stage", "login"}, {"message", "Привет"}});
  }
  const std::string text = future.get();
  const auto at = text.find("data: ");
  ASSERT_NE(at, std::string::npos) << text;
  // The frame's JSON lies between "data: " and the next blank line; 6 is the length of "data: ".
  const auto frame = Json::parse(text.substr(at + 6, text.find("\n\n", at) - at - 6));
  EXPECT_EQ(frame, Json::parse(R"({"event":"state","data":{"stage":"login","message":"Привет"}})"));

  // stopRun returns the run's Error, which tests false on a clean stop.
  EXPECT_FALSE(stopRun());
  reader.join();  // the stream ended with the run
  // onShutdown must have run exactly once for the run.
  EXPECT_EQ(shutdowns_.load(), 1);
}

}  // namespace
}  // namespace vx::shell::web
