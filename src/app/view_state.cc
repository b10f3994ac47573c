/*
 * Builds the page's JSON from ViewState with ordered_json, so keys come out in the order they are
 * assigned. The Notice url is never written, and a missing notice becomes JSON null.
 */
#include "app/view_state.h"

namespace vx::app {

nlohmann::ordered_json toJson(const ViewState& v) {
  nlohmann::ordered_json j;
  j["version"] = v.version;
  j["stage"] = v.stage;
  j["email"] = v.email;
  j["autostart"] = v.autostart;
  j["tunnel"] = v.tunnel;
  j["busy"] = v.busy;
  j["message"] = v.message;
  j["error"] = v.error;
  if (v.notice) {
    nlohmann::ordered_json n;
    n["kind"] = v.notice->kind;
    n["title"] = v.notice->title;
    n["text"] = v.notice->text;
    n["action"] = v.notice->action;
    j["notice"] = std::move(n);
  } else {
    j["notice"] = nullptr;
  }
  j["protocol"] = v.protocol;
  j["transport"] = v.transport;
  j["xrayReady"] = v.xrayReady;
  return j;
}

}  // namespace vx::app
