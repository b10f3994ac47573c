#pragma once
// An error answer of the service: the HTTP status with the service's code and message. It rides
// on a vx::Error as its detail, so callers can ask whether an error is, or wraps, one.

#include <string>

#include "base/error.h"

namespace vx::service {

struct APIError : ErrorDetail {
  int status = 0;
  std::string code;
  std::string message;
};

}  // namespace vx::service
