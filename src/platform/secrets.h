#pragma once
// Sealing of secrets at rest for the current user on this machine (DPAPI's user scope on
// Windows). A blob sealed here cannot be opened by another user or on another machine.

#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace vx::platform {

class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual Result<Bytes> protect(std::span<const unsigned char> plain) = 0;
  virtual Result<Bytes> unprotect(std::span<const unsigned char> sealed) = 0;
};

}  // namespace vx::platform
