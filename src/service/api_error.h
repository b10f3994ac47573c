#pragma once
// An error answer of the service: the HTTP status with the service's code and message. It rides
// on a vx::Error as its detail, so callers can ask whether an error is, or wraps, one.

#include <string>

#include "base/error.h"

namespace vx::service {

struct APIError : ErrorDetail {
  int status = 0;
  std::string code;     // "error"."code" of the answer, empty if absent
  std::string message;  // "error"."message" of the answer, empty if absent

  // The message, or "Сервер ответил N" without one.
  std::string text() const;
};

// An Error carrying an APIError, with its text.
Error apiError(int status, std::string code, std::string message);

// No base answered through either client. Compare with err.wraps(errNoServer()).
const Error& errNoServer();

}  // namespace vx::service
