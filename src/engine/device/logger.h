#pragma once
// The engine's two-level log output. Each level takes a format and its values (Go-style verbs,
// as vx::sprintf), so a host can filter on the format before paying for the text.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vx::engine {

struct Logger {
  using Fn = std::function<void(std::string_view format, std::initializer_list<FmtArg> args)>;
  Fn verbose;  // either may be empty: that level is discarded
  Fn error;

  template <class... Args>
  void verbosef(std::string_view format, const Args&... args) const {
    if (verbose) verbose(format, {FmtArg(args)...});
  }
  template <class... Args>
  void errorf(std::string_view format, const Args&... args) const {
    if (error) error(format, {FmtArg(args)...});
  }
};

// Both levels written as lines to standard error, the verbose ones only when asked.
Logger stderrLogger(bool verbose, std::string prefix = {});

}  // namespace vx::engine
