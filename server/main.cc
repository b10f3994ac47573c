// velarix-server: the demo service for the demo and end-to-end tests.
//
//   velarix-server --make-certs DIR [--cert-ip ADDR]...
//       writes a fresh demo CA (ca.pem) and a server certificate (server.pem, server.key) for
//       the demo host names and the given addresses, then exits.
//   velarix-server --cert server.pem --key server.key --listen HOST:PORT [--listen ...]
//                  [--admin 127.0.0.1:PORT] [--fixed-code CODE] [--endpoints FILE]
//                  [--files DIR] [--ready-file PATH] [--quiet]
//       serves the service API, the endpoint-list mirrors and the download site until SIGINT or
//       SIGTERM. The admin interface (loopback only) lets a test script faults.

#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "demo_ca.h"
#include "service_emulator.h"

namespace {

bool splitHostPort(const std::string& s, std::string& host, int& port) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = std::atoi(s.c_str() + colon + 1);
  return !host.empty() && port >= 0 && port < 65536;
}

int usage() {
  std::cerr
      << "usage: velarix-server --make-certs DIR [--cert-ip ADDR]...\n"
         "       velarix-server --cert F --key F --listen HOST:PORT... [--admin 127.0.0.1:PORT]\n"
         "                      [--fixed-code CODE] [--endpoints FILE] [--files DIR]\n"
         "                      [--ready-file PATH] [--quiet]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vx::server::EmulatorOptions opts;
  std::vector<std::string> listens, certIps;
  std::string admin, makeCerts, readyFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--cert")
      opts.certFile = next();
    else if (a == "--key")
      opts.keyFile = next();
    else if (a == "--listen")
      listens.push_back(next());
    else if (a == "--admin")
      admin = next();
    else if (a == "--fixed-code")
      opts.fixedCode = next();
    else if (a == "--endpoints")
      opts.endpointsFile = next();
    else if (a == "--files")
      opts.filesDir = next();
    else if (a == "--ready-file")
      readyFile = next();
    else if (a == "--make-certs")
      makeCerts = next();
    else if (a == "--cert-ip")
      certIps.push_back(next());
    else if (a == "--quiet")
      opts.quiet = true;
    else
      return usage();
  }

  if (!makeCerts.empty()) {
    certIps.push_back("127.0.0.1");
    auto ca = vx::server::makeDemoCA(vx::server::demoHostNames(), certIps);
    vx::Error err = ca.ok() ? vx::server::writeDemoCA(*ca, makeCerts) : ca.error();
    if (err) {
      std::cerr << "velarix-server: " << err.text() << "\n";
      return 1;
    }
    return 0;
  }
  if (opts.certFile.empty() || opts.keyFile.empty() || listens.empty()) return usage();

  // Block the stop signals before any thread starts, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vx::server::ServiceEmulator emulator(opts);
  std::string ready;
  for (const auto& l : listens) {
    std::string host;
    int port = 0;
    if (!splitHostPort(l, host, port)) return usage();
    auto bound = emulator.listen(host, port);
    if (!bound.ok()) {
      std::cerr << "velarix-server: " << bound.error().text() << "\n";
      return 1;
    }
    std::cerr << "velarix-server: listening on " << host << ":" << *bound << "\n";
    ready += "listen " + host + ":" + std::to_string(*bound) + "\n";
  }
  if (!admin.empty()) {
    std::string host;
    int port = 0;
    if (!splitHostPort(admin, host, port)) return usage();
    auto bound = emulator.listenAdmin(host, port);
    if (!bound.ok()) {
      std::cerr << "velarix-server: " << bound.error().text() << "\n";
      return 1;
    }
    std::cerr << "velarix-server: admin on " << host << ":" << *bound << "\n";
    ready += "admin " + host + ":" + std::to_string(*bound) + "\n";
  }
  if (!readyFile.empty()) {
    if (vx::Error err = vx::writeFileAtomic(readyFile, ready)) {
      std::cerr << "velarix-server: " << err.text() << "\n";
      return 1;
    }
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  emulator.stop();
  return 0;
}
