/*
 * Maps the service error codes that have a fixed text onto that text. Any other service error
 * shows the service's own message when it has one, and every remaining error shows its own text.
 */
#include "app/messages.h"

#include "service/api_error.h"

namespace vx::app {

std::string friendly(const Error& err) {
  if (const auto* api = err.find<service::APIError>()) {
    if (api->code == "USER_BLOCKED") return std::string(kAccountBlocked);
    if (api->code == "SERVER_NOT_AVAILABLE" || api->code == "PEER_PROVISION_TIMEOUT")
      return std::string(kServerUnavailable);
    if (api->code == "TOO_MANY_ACTIVE_SESSIONS") return std::string(kActiveElsewhere);
    if (!api->message.empty()) return api->message;
  }
  return err.text();
}

}  // namespace vx::app
