#pragma once
// Facts about the machine and the user the program runs as.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vx::platform {

struct OsVersion {
  bool windows = false;  // the build-number rule for the device name applies only there
  uint32_t build = 0;    // Windows build number
  std::string name;      // elsewhere: the system's own name and release, e.g. "Linux 6.1.0"
};

class System {
 public:
  virtual ~System() = default;
  // The per-user roaming settings root (AppData on Windows, XDG_CONFIG_HOME on Linux).
  virtual Result<std::string> settingsRoot() = 0;
  virtual OsVersion osVersion() = 0;
  // Full path of the running executable.
  virtual Result<std::string> executablePath() = 0;
  virtual std::string userName() = 0;
};

}  // namespace vx::platform
