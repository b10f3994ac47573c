#pragma once
// The one application object: the page calls its exported methods, background workers share
// it, and every change of what the page shows goes through set().

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/view_state.h"
#include "base/error.h"
#include "base/sync.h"
#include "shell/shell.h"
#include "state/store.h"

namespace vx::platform {
class Processes;
}
namespace vx::service {
class API;
}

namespace vx::app {

// Runs a background worker. The program starts a detached thread; tests run workers on threads
// they join.
using Spawner = std::function<void(std::function<void()>)>;
Spawner detachedSpawner();

struct AppDeps {
  Store& store;
  platform::Processes& processes;
  bool fallbackReady = false;  // fixed when the program is built
  Spawner spawn = detachedSpawner();
  service::API* api = nullptr;  // the service client; none means the service is unreachable
};

class App {
 public:
  explicit App(AppDeps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Bound to the page.
  ViewState GetState();
  void OpenLog();
  Error RequestCode(const std::string& email);
  Error VerifyCode(const std::string& code);
  void BackToLogin();
  void Refresh();
  void Logout();

  // Shell callbacks.
  void startup(shell::Context& ctx);
  void shutdown();
  void bringForward();

  // The only way the view changes: apply `change` under mu, then send the whole record as the
  // "state" event once the window is up.
  void set(const std::function<void(ViewState&)>& change);
  // Shows the error (busy off) and hands it back to the caller.
  Error fail(const Error& err);
  // Clears "error" only when it is the unreachable-service text.
  void clearNoServer();
  void show(Notice notice);

  // Fetches the account; a refused token signs out.
  void refresh();
  // Forgets the token after the service refused it.
  void signedOut();
  // Ends the live session, if any, and shows the tunnel off with `reason`.
  void disconnect(const std::string& reason);

  Store& store() { return store_; }

 private:
  shell::Context* context() const { return ctx_.load(std::memory_order_acquire); }

  std::atomic<shell::Context*> ctx_{nullptr};
  Store& store_;
  platform::Processes& processes_;
  Spawner spawn_;
  service::API* api_;

  std::mutex mu_;  // guards view_ and the live-session fields below
  ViewState view_;
  std::string challengeID_;  // written by RequestCode, read by VerifyCode; never in flight together
  std::string sessionID_;
  SignalPtr sessionStop_;
  std::chrono::system_clock::time_point connectedAt_{};
  bool connecting_ = false;
  bool useXray_ = false;
};

}  // namespace vx::app
