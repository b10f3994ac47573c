// velarix-node: one engine device on a real TUN adapter and the plain UDP bind, configured from
// a file in the engine's configuration text. Serves tests, benchmarks and the exit node.
//
//   velarix-node --tun NAME --config FILE [--stats FILE]
//   velarix-node --genkey      prints a new private key and its public key, in hexadecimal
//
// Runs until SIGTERM or SIGINT, then closes the device. With --stats the get output is written
// to FILE (atomically) every second.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/atomic_file.h"
#include "engine/conn/std_net_bind.h"
#include "engine/device/device.h"
#include "engine/tun/native_tun.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: velarix-node --tun NAME --config FILE [--stats FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--genkey") == 0) {
    auto sk = vx::engine::newPrivateKey();
    if (!sk.ok()) return 1;
    std::printf("%s %s\n", sk.value().hex().c_str(),
                vx::engine::publicKeyOf(sk.value()).hex().c_str());
    return 0;
  }
  std::string tunName, configPath, statsPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--tun")
      tunName = argv[++i];
    else if (arg == "--config")
      configPath = argv[++i];
    else if (arg == "--stats")
      statsPath = argv[++i];
    else
      return usage();
  }
  if (tunName.empty() || configPath.empty()) return usage();

  // The signals are taken synchronously by the main thread; every engine thread inherits the
  // blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto config = vx::readFile(configPath);
  if (!config.ok()) {
    std::fprintf(stderr, "cannot read %s: %s\n", configPath.c_str(), config.error().text().c_str());
    return 1;
  }
  auto tun = vx::engine::tun::createTUNWithRequestedGUID(tunName, "", 0);
  if (!tun.ok()) {
    std::fprintf(stderr, "%s\n", tun.error().text().c_str());
    return 1;
  }
  vx::engine::Device device(std::move(tun.value()),
                            std::make_unique<vx::engine::conn::StdNetBind>(),
                            vx::engine::stderrLogger(true));
  if (vx::Error err = device.ipcSet(config.value())) {
    std::fprintf(stderr, "configuration failed: %s\n", err.text().c_str());
    return 1;
  }
  if (vx::Error err = device.up()) {
    std::fprintf(stderr, "bringing the device up failed: %s\n", err.text().c_str());
    return 1;
  }
  std::fprintf(stderr, "velarix-node running on %s\n", tunName.c_str());

  for (;;) {
    if (!statsPath.empty()) {
      auto text = device.ipcGet();
      if (text.ok()) (void)vx::writeFileAtomic(statsPath, text.value());
    }
    timespec second{1, 0};
    int sig = sigtimedwait(&stopSignals, nullptr, &second);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (device.isClosed()) break;
  }
  device.close();
  std::fprintf(stderr, "velarix-node stopped\n");
  return 0;
}
