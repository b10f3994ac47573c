#pragma once
// Where the service client's log lines go. The program's log by default; tests capture them.

#include <functional>
#include <string>

namespace vx::service {

using LogSink = std::function<void(const std::string& line)>;

// Writes a finished line to the program's log.
void programLog(const std::string& line);

// `sink` if set, otherwise the program's log.
inline void emitLog(const LogSink& sink, const std::string& line) {
  if (sink) {
    sink(line);
  } else {
    programLog(line);
  }
}

}  // namespace vx::service
