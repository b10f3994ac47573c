#pragma once
// Files the program writes whole are never seen half-written: write under a temporary name
// (owner-only), flush, then rename over the target.

#include <string>
#include <string_view>

#include "base/error.h"

namespace vx {

// Writes `content` to `path` + ".tmp" (0600) and renames it onto `path`.
Error writeFileAtomic(const std::string& path, std::string_view content);

// Reads a whole file; the error carries the OS reason.
Result<std::string> readFile(const std::string& path);

// The OS's text for errno `e`, as Go prints it for a path operation: "open PATH: reason".
Error osError(std::string_view op, std::string_view path, int e);

}  // namespace vx
