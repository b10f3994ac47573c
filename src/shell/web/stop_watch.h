#pragma once
// Waits for the end of a headless run: standard input closing, SIGINT or SIGTERM, or an explicit
// stop() from inside the program. Signal handlers are installed for the watch's lifetime and the
// previous ones restored afterwards.

#include <csignal>
#include <functional>
#include <thread>

#include "base/error.h"

namespace vx::shell::web {

class StopWatch {
 public:
  StopWatch() = default;
  ~StopWatch();
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  // Starts watching; `onStop` runs once, on the watch's thread, when the run should end.
  Error start(bool watchStdin, std::function<void()> onStop);
  // Ends the watch (runs nothing); safe to call more than once.
  void stop();

 private:
  void loop(bool watchStdin);

  int wakeRead_ = -1, wakeWrite_ = -1;
  std::function<void()> onStop_;
  std::thread thread_;
  struct sigaction oldInt_ {
  }, oldTerm_{};
  bool handlersInstalled_ = false;
};

}  // namespace vx::shell::web
