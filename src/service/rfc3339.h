#pragma once
// RFC 3339 time texts as the service writes them ("2027-02-14T06:48:00Z", with optional
// fraction and numeric offset).

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace vx::service {

Result<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);

}  // namespace vx::service
