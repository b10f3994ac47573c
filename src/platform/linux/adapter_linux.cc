// The adapter on Linux: a TUN interface from /dev/net/tun without packet information, read
// and written non-blocking; an eventfd plays the read-wait event; the interface index is the
// LUID.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/adapter.h"

namespace vx::platform {
namespace {

// The error text is the operation name followed by the C library's message for the errno value.
Error sysError(const char* what, int err) { return errorf("%s: %s", what, std::strerror(err)); }

class LinuxSession : public AdapterSession {
 public:
  LinuxSession(int tunFd, int eventFd) : tun_(tunFd), event_(eventFd) {}
  // Only the eventfd belongs to the session; the TUN descriptor stays owned by the adapter.
  ~LinuxSession() override { ::close(event_); }

  AdapterReceive receivePacket(std::span<unsigned char> out) override {
    if (ended_.load()) return {AdapterStatus::endOfSession, 0, {}};
    ssize_t n = ::read(tun_, out.data(), out.size());
    if (n >= 0) return {AdapterStatus::ok, static_cast<size_t>(n), {}};
    int e = errno;
    // The descriptor is non-blocking, so an empty queue gives EAGAIN and maps to noMoreItems; an
    // interrupted read maps the same way.
    if (e == EAGAIN || e == EINTR) return {AdapterStatus::noMoreItems, 0, {}};
    // After LinuxAdapter::close has closed the descriptor, reads report EBADF here, which is
    // treated as the end of the session.
    if (e == EBADFD || e == EBADF) return {AdapterStatus::endOfSession, 0, {}};
    return {AdapterStatus::failed, 0, sysError("read", e)};
  }

  AdapterSend sendPacket(std::span<const unsigned char> packet) override {
    if (ended_.load()) return {AdapterStatus::endOfSession, {}};
    ssize_t n = ::write(tun_, packet.data(), packet.size());
    if (n >= 0) return {};
    int e = errno;
    // A full kernel queue, reported as EAGAIN or ENOBUFS, maps to ringFull.
    if (e == EAGAIN || e == ENOBUFS) return {AdapterStatus::ringFull, {}};
    if (e == EBADFD || e == EBADF) return {AdapterStatus::endOfSession, {}};
    return {AdapterStatus::failed, sysError("write", e)};
  }

  void waitReadable() override {
    pollfd fds[2] = {{tun_, POLLIN, 0}, {event_, POLLIN, 0}};
    // Waits with no timeout on both the TUN descriptor and the eventfd, and restarts poll when a
    // signal interrupts it.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // Reading an eventfd created without EFD_SEMAPHORE returns the whole counter and resets it to
    // zero, so several signals collapse into one wake.
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Consumed so that the event behaves like an auto-reset event.
      [[maybe_unused]] ssize_t r = ::read(event_, &v, sizeof v);
    }
  }

  void signalReadWait() override {
    uint64_t one = 1;
    // Adds one to the eventfd counter, which makes it readable for the poll in waitReadable.
    [[maybe_unused]] ssize_t r = ::write(event_, &one, sizeof one);
  }

  void end() override { ended_.store(true); }

 private:
  int tun_;
  int event_;
  std::atomic<bool> ended_{false};
};

class LinuxAdapter : public Adapter {
 public:
  LinuxAdapter(int fd, std::string name, uint64_t index)
      : fd_(fd), name_(std::move(name)), index_(index) {}
  ~LinuxAdapter() override { close(); }

  Result<std::unique_ptr<AdapterSession>> startSession(uint32_t) override {
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) return sysError("eventfd", errno);
    return std::unique_ptr<AdapterSession>(new LinuxSession(fd_, ev));
  }
  uint64_t luid() const override { return index_; }
  std::string name() const override { return name_; }
  // Setting fd_ to -1 under the lock makes any later close a no-op, including the one the
  // destructor makes.
  void close() override {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
  std::string name_;
  uint64_t index_;
};

}  // namespace

Result<std::unique_ptr<Adapter>> createAdapter(const std::string& name, const std::string&,
                                               const std::string&) {
  // IFNAMSIZ counts the terminating NUL, so at most IFNAMSIZ - 1 characters fit; the zeroed ifreq
  // keeps the copied name terminated.
  if (name.empty() || name.size() >= IFNAMSIZ) return errorf("invalid adapter name %q", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open /dev/net/tun", errno);
  ifreq ifr{};
  // IFF_NO_PI leaves out the packet-information header, so each read and write carries one bare IP
  // packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    Error err = sysError("TUNSETIFF", errno);
    ::close(fd);
    return err;
  }
  // TUNSETIFF writes back the interface name the kernel used, and that name becomes the adapter's
  // name.
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint64_t index = 0;
  // The socket serves only the SIOCGIFINDEX query; if the socket or the query fails, the LUID
  // stays 0.
  if (sock >= 0) {
    ifreq q{};
    std::memcpy(q.ifr_name, actual.data(), actual.size());
    if (::ioctl(sock, SIOCGIFINDEX, &q) == 0) index = static_cast<uint64_t>(q.ifr_ifindex);
    ::close(sock);
  }
  return std::unique_ptr<Adapter>(new LinuxAdapter(fd, actual, index));
}

}  // namespace vx::platform
