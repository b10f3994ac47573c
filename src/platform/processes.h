#pragma once
// Starting other programs without waiting for them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vx::platform {

class Processes {
 public:
  virtual ~Processes() = default;
  // Opens a text file in the desktop's viewer (Notepad on Windows, the default viewer on Linux).
  virtual Error openTextFile(const std::string& path) = 0;
  // Opens an address in the default browser.
  virtual Error openURL(std::string_view url) = 0;
};

}  // namespace vx::platform
