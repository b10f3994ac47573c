/*
 * Watches for the end of a headless run on its own thread by polling a self-pipe and, optionally,
 * standard input. The SIGINT and SIGTERM handlers write 's' to the pipe and stop() writes 'q'; the
 * loop returns without running onStop for 'q' and runs onStop for a signal, end of input or a poll
 * failure. Only one watch at a time holds the process's handlers, claimed through signalPipe, and
 * stop() restores the previous handlers and closes the pipe.
 */
#include "shell/web/stop_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace vx::shell::web {
namespace {

// A signal handler can reach nothing but this descriptor: the write end of the running watch's
// wake pipe.
std::atomic<int> signalPipe{-1};

// Only write is used, and errno is restored for the interrupted code.
void onSignal(int) {
  const int saved = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    const char byte = 's';
    [[maybe_unused]] auto n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopWatch::~StopWatch() { stop(); }

Error StopWatch::start(bool watchStdin, std::function<void()> onStop) {
  int fds[2];
  // Non-blocking so the handler's write never blocks on a full pipe.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error(std::string("stop watch pipe: ") + std::strerror(errno));
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  onStop_ = std::move(onStop);

  int expected = -1;
  // Only the watch that claims signalPipe installs handlers; another watch started meanwhile still
  // sees its own stop and standard input, but no signals.
  if (signalPipe.compare_exchange_strong(expected, wakeWrite_)) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    handlersInstalled_ = true;
  }
  thread_ = std::thread([this, watchStdin] { loop(watchStdin); });
  return Error();
}

void StopWatch::loop(bool watchStdin) {
  bool stdinOpen = watchStdin;
  char buf[512];
  for (;;) {
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Standard input drops out of the poll once it is not watched.
    const int n = ::poll(fds, stdinOpen ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char byte = 0;
      // One byte decides: 'q' is stop(), anything else came from the signal handler.
      if (::read(wakeRead_, &byte, 1) == 1 && byte == 'q') return;  // stop(): nothing to run
      break;                                                        // a signal
    }
    if (stdinOpen && fds[1].revents) {
      const ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
      if (got > 0) continue;  // input is not used; only its end matters
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of input
    }
  }
  if (onStop_) onStop_();
}

void StopWatch::stop() {
  if (thread_.joinable()) {
    const char byte = 'q';
    [[maybe_unused]] auto n = ::write(wakeWrite_, &byte, 1);
    // stop() may run from onStop on the watch thread itself; joining there would throw, so the
    // thread is detached.
    if (thread_.get_id() != std::this_thread::get_id())
      thread_.join();
    else
      thread_.detach();
  }
  if (handlersInstalled_) {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    // Released only after the old handlers are back, so no new handler writes to the pipe about to
    // be closed.
    signalPipe.store(-1);
    handlersInstalled_ = false;
  }
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
}

}  // namespace vx::shell::web
