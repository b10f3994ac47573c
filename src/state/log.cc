/*
 * Appends timestamped lines to one file whose path openLog sets and closeLog clears, with every
 * operation under one mutex. For each line it checks the size, renames an oversized file to ".old"
 * (a rename replaces any earlier ".old"), then opens the file in append mode, writes the line and
 * closes it again. Engine verbose messages must pass a keyword filter before they reach the log.
 */
#include "state/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/processes.h"

namespace vx {
namespace {

// Rotation starts on the first write after the file exceeds 1 MiB, so a file of exactly 1048576
// bytes still takes the line.
constexpr off_t kRotateAbove = 1048576;

// The log path is the one piece of process-wide log state; every log operation runs under
// this mutex, so lines never interleave and rotation never races with a write.
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
std::string& pathLocked() {
  static std::string path;
  return path;
}

void writeLocked(std::string_view message) {
  const std::string& path = pathLocked();
  // Before openLog or after closeLog, lines are dropped without any sign.
  if (path.empty()) return;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    // A failed rename leaves the line to go into the large file.
    (void)::rename(path.c_str(), (path + ".old").c_str());
  }
  // Reopening for each line follows the file through rotation. The 0600 mode applies only when the
  // file is created, and O_CLOEXEC keeps the descriptor out of launched processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = logTimestamp();
  line += ' ';
  line += message;
  line += '\n';
  size_t done = 0;
  // A write may take fewer bytes than asked, so this loops; an error or a zero return abandons the
  // rest of the line.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string logTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[96];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void openLog(const std::string& folder) {
  std::lock_guard lk(logMutex());
  pathLocked() = folder + "/velarix.log";
  // The mutex is already held and is not recursive, so this calls writeLocked rather than logLine.
  writeLocked(vx::sprintf("VELARIX %s started", kVersion));
}

void closeLog() {
  std::lock_guard lk(logMutex());
  pathLocked().clear();
}

std::string logPath() {
  std::lock_guard lk(logMutex());
  return pathLocked();
}

void logLine(std::string_view message) {
  std::lock_guard lk(logMutex());
  writeLocked(message);
}

bool engineVerboseKept(std::string_view message) {
  // The engine's worker start/stop chatter begins so.
  if (message.size() > 7 && message.substr(0, 8) == "Routine:") return false;
  std::string lower(message);
  // Lower-casing lets "Handshake did not complete" match "handshake"; the unsigned char cast keeps
  // bytes above 127 valid input for tolower.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"handshake", "invalid", "cookie", "keypair", "unknown type"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void engineVerbose(std::string_view message) {
  if (engineVerboseKept(message)) logf("engine: %s", message);
}

void engineError(std::string_view message) {
  std::string line = "engine: ";
  line += message;
  logLine(line);
}

void openLogViewer(platform::Processes& processes) {
  std::string path = logPath();
  // Whatever the viewer call returns is ignored.
  if (path.empty()) return;
  (void)processes.openTextFile(path);
}

}  // namespace vx
