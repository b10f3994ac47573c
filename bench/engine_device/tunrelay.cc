// tunrelay: the ceiling of a one-packet-per-system-call tunnel on this machine. It moves packets
// between a TUN interface and a UDP peer with no cryptography and no queues: one thread reads
// the TUN and sends, another receives and writes the TUN.
//
//   tunrelay --tun NAME --listen PORT --peer IPV4:PORT
// Runs until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string tun, peer;
  int listen = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--tun") tun = argv[i + 1];
    if (a == "--listen") listen = std::atoi(argv[i + 1]);
    if (a == "--peer") peer = argv[i + 1];
  }
  auto colon = peer.rfind(':');
  if (tun.empty() || !listen || colon == std::string::npos) {
    std::fprintf(stderr, "usage: tunrelay --tun NAME --listen PORT --peer IPV4:PORT\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int tfd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, tun.c_str(), IFNAMSIZ - 1);
  if (tfd < 0 || ioctl(tfd, TUNSETIFF, &ifr) < 0) {
    std::perror("tun");
    return 1;
  }
  int ufd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(listen));
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::atoi(peer.c_str() + colon + 1)));
  inet_pton(AF_INET, peer.substr(0, colon).c_str(), &remote.sin_addr);
  int size = 7 << 20;
  setsockopt(ufd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(ufd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind(ufd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    std::perror("bind");
    return 1;
  }
  std::thread out([&] {
    unsigned char buf[2048];
    for (;;) {
      ssize_t n = read(tfd, buf, sizeof buf);
      if (n <= 0) return;
      sendto(ufd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&remote),
             sizeof remote);
    }
  });
  std::thread in([&] {
    unsigned char buf[2048];
    for (;;) {
      ssize_t n = recv(ufd, buf, sizeof buf, 0);
      if (n < 0) return;
      if (n > 0 && write(tfd, buf, static_cast<size_t>(n)) < 0) continue;
    }
  });
  int sig = 0;
  sigwait(&stop, &sig);
  // The blocked threads end with the process.
  std::_Exit(0);
}
