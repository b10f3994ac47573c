#pragma once
// The desktop shell seam: whatever shows the page (a WebKitGTK window, a local web bridge, JSON
// lines on stdio) offers the same operations to the application object, and delivers the
// page's calls to one dispatcher.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vx::shell {

// Ordered, so that records keep their field order on the wire.
using Json = nlohmann::ordered_json;

// The page's calls, by method name with a JSON array of arguments. The result is the method's
// JSON result (null for none); an Error is reported to the caller as a failed call.
class Bindings {
 public:
  virtual ~Bindings() = default;
  virtual Result<Json> call(std::string_view method, const Json& args) = 0;
};

// Operations the application performs on the window (its "context").
class Context {
 public:
  virtual ~Context() = default;
  // Named event with one JSON argument, delivered to the page.
  virtual void emit(std::string_view event, const Json& data) = 0;
  virtual void unminimise() = 0;
  virtual void show() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual Error openURL(std::string_view url) = 0;
};

struct WindowOptions {
  std::string title = "VELARIX";
  int width = 400, height = 700;
  int minWidth = 360, minHeight = 560;
  unsigned char bgR = 0, bgG = 183, bgB = 106, bgA = 255;
  bool startMinimised = false;
  bool darkTheme = true;
  std::string singleInstanceId = "velarix-windows-5c1bbe12";
};

struct Callbacks {
  std::function<void(Context&)> onStartup;  // once, when the page can receive events
  std::function<void()> onShutdown;         // when the window is closing
  std::function<void()> onSecondLaunch;     // another copy was started by the same user
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs until the window closes (or input ends). Returns an error when the shell could not start.
  virtual Error run(const WindowOptions& options, Bindings& bindings, const Callbacks& callbacks) = 0;
};

}  // namespace vx::shell
