#include "app/app.h"

#include <thread>

#include "app/messages.h"
#include "state/log.h"

namespace vx::app {

Spawner detachedSpawner() {
  return [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
}

App::App(AppDeps deps)
    : store_(deps.store), processes_(deps.processes), spawn_(std::move(deps.spawn)), api_(deps.api) {
  const State st = store_.get();
  view_.version = std::string(kVersion);
  view_.stage = "login";
  view_.tunnel = "off";
  view_.email = st.email;
  view_.protocol = st.protocol;
  view_.xrayReady = deps.fallbackReady;
}

ViewState App::GetState() {
  std::lock_guard lk(mu_);
  return view_;
}

void App::OpenLog() { openLogViewer(processes_); }

void App::set(const std::function<void(ViewState&)>& change) {
  ViewState copy;
  {
    std::lock_guard lk(mu_);
    change(view_);
    copy = view_;
  }
  if (shell::Context* ctx = context()) ctx->emit("state", toJson(copy));
}

Error App::fail(const Error& err) {
  const std::string text = friendly(err);
  set([&](ViewState& v) {
    v.busy = false;
    v.error = text;
  });
  return err;
}

void App::clearNoServer() {
  set([](ViewState& v) {
    if (v.error == kNoService) v.error.clear();
  });
}

void App::show(Notice notice) {
  auto shared = std::make_shared<const Notice>(std::move(notice));
  set([&](ViewState& v) { v.notice = shared; });
}

void App::startup(shell::Context& ctx) {
  ctx_.store(&ctx, std::memory_order_release);
  // Start at logon and the hourly notices worker (which also refreshes the bypass and endpoint
  // lists) start here once those workers exist in this build; none are started in their place.
  if (store_.get().token.empty()) return;
  set([](ViewState& v) { v.stage = "main"; });
  spawn_([this] { refresh(); });
  // When AutoConnect is stored, the automatic connect starts here once connecting exists in
  // this build.
}

void App::shutdown() {
  // Ends in disconnect with an empty reason once connecting exists in this build; until then
  // there is no session, tunnel or fallback to close.
}

void App::bringForward() {
  shell::Context* ctx = context();
  if (!ctx) return;
  ctx->unminimise();
  ctx->show();
  // Raising without keeping the window above others.
  ctx->setAlwaysOnTop(true);
  ctx->setAlwaysOnTop(false);
}

}  // namespace vx::app
