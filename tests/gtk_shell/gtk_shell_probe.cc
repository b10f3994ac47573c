// The desktop window with scripted bindings in place of the application: GetState answers the
// sign-in screen; a moment after the page has asked for it, an event turns the caption into an
// error and the window operations of a second launch are run. Ends on SIGTERM.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/gtk/gtk_shell.h"

namespace {

using vx::shell::Json;

Json loginState() {
  return Json{{"version", "probe"}, {"stage", "login"}, {"email", ""},     {"autostart", false},
              {"tunnel", "off"},    {"busy", false},    {"message", ""},   {"error", ""},
              {"notice", nullptr},  {"protocol", ""},   {"transport", ""}, {"xrayReady", false}};
}

class ScriptedBindings : public vx::shell::Bindings {
 public:
  vx::Result<Json> call(std::string_view method, const Json&) override {
    std::printf("call %.*s\n", static_cast<int>(method.size()), method.data());
    std::fflush(stdout);
    if (method == "GetState") {
      asked = true;
      return loginState();
    }
    return Json(nullptr);
  }
  std::atomic<bool> asked{false};
};

}  // namespace

int main() {
  ScriptedBindings bindings;
  std::thread later;
  std::atomic<bool> closing{false};
  vx::shell::Callbacks callbacks;
  callbacks.onStartup = [&](vx::shell::Context& ctx) {
    later = std::thread([&bindings, &closing, &ctx] {
      for (int i = 0; i < 300 && !bindings.asked && !closing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (closing) return;
      Json state = loginState();
      state["error"] = "Проверка событий окна: ошибка показана красной плашкой на экране входа";
      ctx.emit("state", state);
      ctx.unminimise();
      ctx.show();
      ctx.setAlwaysOnTop(true);
      ctx.setAlwaysOnTop(false);
      std::printf("emitted\n");
      std::fflush(stdout);
    });
  };
  callbacks.onShutdown = [&] {
    closing = true;
    std::printf("shutdown\n");
    std::fflush(stdout);
  };
  vx::shell::gtk::GtkShell shell;
  vx::Error err = shell.run(vx::shell::WindowOptions{}, bindings, callbacks);
  if (later.joinable()) later.join();
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
