#pragma once
// The one record the page renders, and its JSON form.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vx::app {

struct Notice {
  std::string kind;    // "update" for an update offer
  std::string title;
  std::string text;
  std::string action;  // caption of the action button
  std::string url;     // what OpenNotice opens; never sent to the page
};

struct ViewState {
  std::string version;
  std::string stage;   // "login", "code", "main"
  std::string email;
  bool autostart = false;
  std::string tunnel;  // "off", "connecting", "waiting", "on"
  bool busy = false;
  std::string message;
  std::string error;
  std::shared_ptr<const Notice> notice;  // null: no banner
  std::string protocol;   // "", "ghost", "xray"
  std::string transport;  // "", "ghost", "xray"
  bool xrayReady = false;
};

// The page's JSON: keys in field order, "notice" null when there is none.
nlohmann::ordered_json toJson(const ViewState& v);

}  // namespace vx::app
