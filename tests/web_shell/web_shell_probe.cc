// The web shell with scripted bindings in place of the application, for the browser tests:
// GetState answers the sign-in screen, and RequestCode answers an address without "@" the way
// the application does, with a "state" event that carries the error.

#include <cstdio>
#include <mutex>

#include "shell/web/web_shell.h"

namespace {

using vx::shell::Json;

class ScriptedBindings : public vx::shell::Bindings {
 public:
  vx::Result<Json> call(std::string_view method, const Json& args) override {
    std::lock_guard lock(mu_);
    if (method == "GetState") return state_;
    if (method == "RequestCode") {
      const std::string email =
          args.size() == 1 && args[0].is_string() ? args[0].get<std::string>() : "";
      state_["error"] = email.find('@') == std::string::npos ? "Введите email" : "";
      if (ctx_) ctx_->emit("state", state_);
      return Json(nullptr);
    }
    return vx::Error("unknown method " + std::string(method));
  }
  void attach(vx::shell::Context& ctx) {
    std::lock_guard lock(mu_);
    ctx_ = &ctx;
  }

 private:
  std::mutex mu_;
  vx::shell::Context* ctx_ = nullptr;
  Json state_ = {{"version", "probe"}, {"stage", "login"}, {"email", ""},     {"autostart", false},
                 {"tunnel", "off"},    {"busy", false},    {"message", ""},   {"error", ""},
                 {"notice", nullptr},  {"protocol", ""},   {"transport", ""}, {"xrayReady", false}};
};

}  // namespace

int main() {
  ScriptedBindings bindings;
  vx::shell::Callbacks callbacks;
  callbacks.onStartup = [&](vx::shell::Context& ctx) { bindings.attach(ctx); };
  vx::shell::web::WebShell shell;
  vx::Error err = shell.run(vx::shell::WindowOptions{}, bindings, callbacks);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
