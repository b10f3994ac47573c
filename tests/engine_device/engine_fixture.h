/*
 * Gives each engine test a Device built on a fake memory adapter and a StdNetBind, with every line
 * it logs kept in a per-node LogSink. Node makes the TUN through a shared MemoryAdapterHost,
 * creates a key pair and hands the Device a Logger from its own sink, so assertions read exactly
 * what that device wrote. ipv4Packet makes payloads for the host to inject, and eventually polls
 * for effects that happen on other threads.
 */
#pragma once
// Devices on in-memory adapters and real loopback sockets, with their log lines captured.

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "engine/conn/std_net_bind.h"
#include "engine/device/device.h"
#include "engine/tun/native_tun.h"
#include "platform/fake/memory_adapter.h"

namespace vx::engine::testing {

struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  // Read once per sink; when set, each captured line is also printed to stderr behind the node's
  // name.
  bool echo = getenv("ENGINE_TEST_ECHO") != nullptr;
  Logger logger(const std::string& name) {
    // Each level gets its own function that prepends "V " or "E ", so lookups through has and
    // count must include that prefix, e.g. has("E " + text).
    auto add = [this, name](const char* level) {
      return [this, name, level](std::string_view f, std::initializer_list<FmtArg> a) {
        std::string line = std::string(level) + formatArgs(f, a);
        std::lock_guard lk(mu);
        if (echo) fprintf(stderr, "%s %s\n", name.c_str(), line.c_str());
        lines.push_back(std::move(line));
      };
    };
    return Logger{add("V "), add("E ")};
  }
  bool has(const std::string& line) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l == line) return true;
    return false;
  }
  size_t count(const std::string& line) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l == line;
    return n;
  }
  size_t countContaining(const std::string& part) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

struct Node {
  std::shared_ptr<platform::fake::MemoryAdapterHost> host =
      std::make_shared<platform::fake::MemoryAdapterHost>();
  // Non-owning: the TUN itself is moved into the Device below, so this pointer is valid only while
  // device is.
  tun::NativeTun* tun = nullptr;
  LogSink log;
  std::unique_ptr<Device> device;
  NoisePrivateKey sk;
  NoisePublicKey pk;

  explicit Node(const std::string& name, int mtu = 1420) {
    auto t = tun::createTUNFromAdapter(platform::fake::makeMemoryAdapter(host, name, 1), name, mtu);
    tun = t.value().get();
    sk = newPrivateKey().value();
    pk = publicKeyOf(sk);
    device = std::make_unique<Device>(std::move(t.value()), std::make_unique<conn::StdNetBind>(),
                                      log.logger(name));
  }
  // Takes the digits after "listen_port=" (12 characters) in the IPC dump; stoi stops at the
  // newline, so "listen_port=51820\n..." gives 51820. Returns 0 when the key is absent.
  uint16_t port() {
    auto text = device->ipcGet().value();
    auto at = text.find("listen_port=");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(text.substr(at + 12)));
  }
  // The leading "\n" lets a key on the first line match the same "\nkey=" pattern and keeps "port"
  // from matching inside "listen_port=". If the value is the last line with no newline, find gives
  // npos and substr takes the rest.
  std::string getValue(const std::string& key) {
    auto text = "\n" + device->ipcGet().value();
    auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }
};

// A minimal IPv4 packet (protocol 253, for experiments) of `total` bytes.
inline Bytes ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, size_t total,
                        uint8_t fill = 0xab) {
  // Every byte starts as fill; only version and header length, total length (big-endian, so 1500
  // gives 0x05 0xdc), TTL, protocol and the addresses are set, so total must be at least 20.
  Bytes p(total, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 253;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = src[i];
    p[16 + i] = dst[i];
  }
  return p;
}

// Checks every 10 ms; the final pred() after the deadline lets a condition that turned true during
// the last sleep still pass.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace vx::engine::testing
