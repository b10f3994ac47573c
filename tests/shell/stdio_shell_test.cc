/*
 * Drives StdioShell with a scripted input stream holding one JSON call per line, then parses every
 * output line back as JSON. The test expects the startup event, results keyed by call id, an error
 * with a null id for an unparsable line, an error for an unknown method, no reading after Quit,
 * and a final "window":"closed" line. It also expects onShutdown to have run.
 */
#include "shell/stdio/stdio_shell.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vx::shell {
namespace {

class EchoBindings : public Bindings {
 public:
  Result<Json> call(std::string_view method, const Json& args) override {
    if (method == "Echo") return args;
    return Error("unknown method " + std::string(method));
  }
};

// Splits the captured output on newlines and parses each line as one JSON value.
std::vector<Json> lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

TEST(StdioShell, CallsResultsEventsAndShutdown) {
  std::istringstream in(
      "{\"id\":1,\"call\":\"Echo\",\"args\":[\"x\"]}\n"
      "not json\n"
      "{\"id\":2,\"call\":\"Nope\",\"args\":[]}\n"
      "{\"id\":3,\"call\":\"Quit\"}\n"
      "{\"id\":4,\"call\":\"Echo\",\"args\":[]}\n");
  std::ostringstream out;
  StdioShell shell(in, out);
  EchoBindings bindings;
  bool shutdown = false;
  Callbacks cb;
  cb.onStartup = [](Context& ctx) { ctx.emit("state", Json{{"stage", "login"}}); };
  cb.onShutdown = [&] { shutdown = true; };
  // run returns an Error that tests false on success; the loop ends at Quit, before the input runs
  // out.
  ASSERT_FALSE(shell.run(WindowOptions{}, bindings, cb));
  EXPECT_TRUE(shutdown);

  auto got = lines(out.str());
  std::map<int, Json> byId;
  bool sawEvent = false, sawMalformed = false;
  for (auto& j : got) {
    // sawEvent is reassigned on every event line, so it reflects the last event line seen.
    if (j.contains("event")) sawEvent = j["event"] == "state" && j["data"]["stage"] == "login";
    if (j.contains("id") && j["id"].is_number()) byId[j["id"].get<int>()] = j;
    if (j.contains("id") && j["id"].is_null() && j["error"] == "malformed call") sawMalformed = true;
  }
  EXPECT_TRUE(sawEvent);
  EXPECT_TRUE(sawMalformed);
  EXPECT_EQ(byId[1]["result"], Json::array({"x"}));
  EXPECT_EQ(byId[2]["error"], "unknown method Nope");
  EXPECT_TRUE(byId.count(3));
  // Id 4 follows Quit in the input, so its absence shows the shell stopped reading there.
  EXPECT_FALSE(byId.count(4));  // nothing is read after Quit
  EXPECT_EQ(got.back()["window"], "closed");
}

}  // namespace
}  // namespace vx::shell
