/*
 * Serves the page files built into the program and prepares the bridge script. find maps a request
 * path to one of four listed files with its content type. bridgeScript fills the transport
 * placeholder in the embedded bridge, and pageWithScript puts a script into index.html.
 */
#include "shell/frontend/frontend.h"

#include <array>
#include <utility>

#include "shell/frontend/embedded.h"

namespace vx::frontend {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPageFiles = {{
    {"index.html", "text/html; charset=utf-8"},
    {"style.css", "text/css; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
    {"earth-mask.js", "text/javascript; charset=utf-8"},
}};

constexpr std::string_view kBridgeName = "../src/shell/frontend/bridge.js";
constexpr std::string_view kTransportSlot = "__VELARIX_TRANSPORT__";

// Linear search by exact name; a missing file gives an empty view rather than an error.
std::string_view embedded(std::string_view name) {
  for (const auto& file : embeddedFiles()) {
    if (file.name == name) return file.bytes;
  }
  return {};
}

}  // namespace

// The leading slash is dropped, and "/" or "" means index.html. Only the listed names are served,
// so "/app.js" works but "/x/app.js" does not.
std::optional<Asset> find(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  for (const auto& [name, mime] : kPageFiles) {
    if (name == path) return Asset{embedded(name), mime};
  }
  return std::nullopt;
}

std::string bridgeScript(std::string_view transportExpression) {
  std::string script(embedded(kBridgeName));
  const auto at = script.find(kTransportSlot);
  // Only the first placeholder is replaced; with none, the script is returned unchanged.
  if (at != std::string::npos) script.replace(at, kTransportSlot.size(), transportExpression);
  return script;
}

std::string pageWithScript(std::string_view script) {
  std::string page(embedded("index.html"));
  // The bridge must exist before app.js runs; the head ends before any page script.
  const auto at = page.find("</head>");
  std::string element = "<script>" + std::string(script) + "</script>\n";
  // Without a </head>, the script goes at the very start of the page.
  page.insert(at == std::string::npos ? 0 : at, element);
  return page;
}

}  // namespace vx::frontend
