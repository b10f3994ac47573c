#pragma once
// The program's one diagnostic log: "velarix.log" in the settings folder, a line per event,
// rotated to ".old" once it grows past 1 MiB. Callable from any thread; never fails visibly.

#include <string>
#include <string_view>

#include "base/format.h"

namespace vx {

namespace platform {
class Processes;
}

inline constexpr std::string_view kVersion = "0.1.18";

// Sets the log path to folder/velarix.log and writes the start line.
void openLog(const std::string& folder);
// Forgets the log path (tests; the program keeps its log for the life of the process).
void closeLog();
std::string logPath();

void logLine(std::string_view message);

template <class... Args>
void logf(std::string_view format, const Args&... args) {
  logLine(vx::sprintf(format, args...));
}

// The engine's two log levels, as they reach our log: errors always, verbose messages only
// when they matter for diagnosing a connection.
void engineVerbose(std::string_view message);
void engineError(std::string_view message);
// True when an engine verbose message is kept.
bool engineVerboseKept(std::string_view message);

// Opens the log in the desktop's text viewer; nothing happens before the log is open.
void openLogViewer(platform::Processes& processes);

// Local time as "2006-01-02 15:04:05".
std::string logTimestamp();

}  // namespace vx
