/*
 * Keeps one copy of the program per user by binding an abstract Unix socket whose name joins the
 * unique id and the user's uid. acquire either binds and listens, returning a lock whose thread
 * polls that socket and a wake eventfd, or, when the name is taken, connects, writes one '!' byte
 * and returns no lock. Each accepted connection from the same uid that sends '!' within a second
 * runs onSecondLaunch on the listener thread. The destructor signals the eventfd to end that
 * thread, joins it and closes both descriptors.
 */
#include "shell/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx::shell {
namespace {

// The abstract namespace needs no file, vanishes with the process and is per user here by name.
socklen_t addressFor(const std::string& uniqueId, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Example: id "app" for uid 1000 gives "app-1000".
  std::string name = uniqueId + "-" + std::to_string(::getuid());
  // Leaves room for the leading NUL; a longer name is cut to fit, so two ids sharing a long prefix
  // map to the same socket.
  if (name.size() > sizeof(addr.sun_path) - 2) name.resize(sizeof(addr.sun_path) - 2);
  // sun_path[0] stays zero from the memset, which makes the address abstract.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Abstract names are length-delimited, so this exact length, with no terminator, must be the
  // same for bind and connect.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

Error sysError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

SingleInstance::Acquired SingleInstance::acquire(const std::string& uniqueId,
                                                 std::function<void()> onSecondLaunch) {
  sockaddr_un addr;
  socklen_t len = addressFor(uniqueId, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, sysError("single-instance socket")};
  // A successful bind means this is the first copy.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 8) != 0) {
      Error e = sysError("single-instance listen");
      ::close(fd);
      return {nullptr, e};
    }
    int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
      Error e = sysError("single-instance eventfd");
      ::close(fd);
      return {nullptr, e};
    }
    return {std::unique_ptr<SingleInstance>(new SingleInstance(fd, wake, std::move(onSecondLaunch))), {}};
  }
  // Saved because close may change errno.
  const int bindErr = errno;
  ::close(fd);
  // EADDRINUSE means another process already holds the name.
  if (bindErr != EADDRINUSE) {
    errno = bindErr;
    return {nullptr, sysError("single-instance bind")};
  }
  // Another copy holds the name: tell it, and let this launch end.
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return {nullptr, sysError("single-instance socket")};
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    Error e = sysError("single-instance connect");
    ::close(c);
    return {nullptr, e};
  }
  const char msg = '!';
  ssize_t n = ::write(c, &msg, 1);
  ::close(c);
  if (n != 1) return {nullptr, sysError("single-instance hand-over")};
  // No lock and no error: the running copy was told, and this launch should end.
  return {nullptr, {}};
}

// thread_ is declared last, so fd_, wakeFd_ and onSecondLaunch_ are set before listen starts.
SingleInstance::SingleInstance(int fd, int wakeFd, std::function<void()> onSecondLaunch)
    : fd_(fd), wakeFd_(wakeFd), onSecondLaunch_(std::move(onSecondLaunch)), thread_([this] { listen(); }) {}

SingleInstance::~SingleInstance() {
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

void SingleInstance::listen() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accept, so a pending connection is dropped once shutdown has been signalled.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only a process of the same user may hand a launch over.
    ucred cred{};
    socklen_t clen = sizeof cred;
    // SO_PEERCRED reports the connecting process's credentials.
    bool sameUser = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 && cred.uid == ::getuid();
    char msg = 0;
    pollfd one{c, POLLIN, 0};
    // A client that sends nothing holds the loop for at most 1000 ms.
    bool got = ::poll(&one, 1, 1000) == 1 && ::read(c, &msg, 1) == 1 && msg == '!';
    ::close(c);
    if (sameUser && got && onSecondLaunch_) onSecondLaunch_();
  }
}

}  // namespace vx::shell
