// Ending the live session. Only the part that needs no tunnel lives here until connecting
// exists in this build: the session's supervisor is told to stop, the service is told that the
// session ends, and the view shows the tunnel off.

#include "app/app.h"
#include "service/api.h"

namespace vx::app {

void App::disconnect(const std::string& reason) {
  std::string session;
  SignalPtr stop;
  {
    std::lock_guard lk(mu_);
    session = std::move(sessionID_);
    sessionID_.clear();
    stop = std::move(sessionStop_);
    sessionStop_.reset();
  }
  if (stop) stop->close();
  if (!session.empty() && api_) (void)api_->StopSession(session);
  set([&](ViewState& v) {
    v.tunnel = "off";
    v.busy = false;
    v.message = reason;
    v.transport.clear();
  });
}

}  // namespace vx::app
