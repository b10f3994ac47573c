/*
 * Builds a Logger that formats each message and writes it to stderr as one line. The text is built
 * outside the lock, and a mutex shared by both levels keeps lines from different threads apart.
 * The verbose level stays empty unless it is asked for.
 */
#include "engine/device/logger.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace vx::engine {

Logger stderrLogger(bool verbose, std::string prefix) {
  auto mu = std::make_shared<std::mutex>();
  auto write = [mu, prefix](const char* level) {
    return [mu, prefix, level](std::string_view format, std::initializer_list<FmtArg> args) {
      std::string line = prefix + level + formatArgs(format, args) + "\n";
      std::lock_guard lk(*mu);
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
  };
  Logger l;
  if (verbose) l.verbose = write("DEBUG: ");
  l.error = write("ERROR: ");
  return l;
}

}  // namespace vx::engine
