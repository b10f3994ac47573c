/*
 * Declares the engine device, which owns one tun adapter, one UDP bind, the local static identity
 * and a map of peers keyed by public key, plus the shared queues and object pools that worker
 * threads use to move packets between adapter and network. Its state moves among down, up and
 * closed and is kept in an atomic, so readers check it without locking. net_.mu guards the bind:
 * peers and handshake workers send under it held shared, and they cope with a null bind. Buffers,
 * elements and containers are taken from the pools and handed back through the put methods once a
 * packet is done.
 */
#pragma once
// The engine device: one virtual adapter, one UDP bind, the local identity, the peers, and the
// workers that move packets between adapter and network.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "engine/allowedips/allowed_ips.h"
#include "engine/conn/conn.h"
#include "engine/device/elements.h"
#include "engine/device/logger.h"
#include "engine/device/peer.h"
#include "engine/device/queues.h"
#include "engine/noise/cookie.h"
#include "engine/noise/handshake.h"
#include "engine/noise/index_table.h"
#include "engine/noise/load.h"
#include "engine/noise/noise_protocol.h"
#include "engine/ratelimiter/ratelimiter.h"
#include "engine/tun/device.h"
#include "engine/wire/obfuscation.h"

namespace vx::engine {

// These values are stored directly in the atomic state_, which is how isUp, isClosed and state
// compare against them.
enum DeviceState : uint32_t { kDeviceDown = 0, kDeviceUp = 1, kDeviceClosed = 2 };
std::string deviceStateName(uint32_t state);

// Protocol timing overrides in seconds (the last in attempts); zero means the default.
struct Timings {
  AtomicUintRange rekeyAfterTimeSec;
  AtomicUintRange rekeyTimeoutSec;
  AtomicUintRange rejectAfterTimeSec;
  AtomicUintRange keepaliveTimeoutSec;
  // Counts handshake attempts, not seconds; pickMaxHandshakeAttempts is read each time a fresh,
  // non-retry initiation begins.
  AtomicUintRange maxHandshakeAttemps;
};

// A configuration failure: a negative errno-style code and the wrapped error.
struct IPCError : ErrorDetail {
  IPCError(int64_t c, Error e) : code(c), err(std::move(e)) {}
  int64_t code;
  Error err;
};
Error ipcError(int64_t code, const Error& cause);

class Device : public HandshakeDevice {
 public:
  static constexpr size_t kMaxPeers = 65536;
  static constexpr int kDefaultMTU = 1420;

  Device(std::unique_ptr<tun::Device> tunDevice, std::unique_ptr<conn::Bind> bind, Logger log);
  ~Device() override;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  Error up();
  Error down();
  void close();
  const Signal& wait() const { return closed_; }
  int batchSize();
  bool isUp() const { return state_.load() == kDeviceUp; }
  bool isClosed() const { return state_.load() == kDeviceClosed; }
  uint32_t state() const { return state_.load(); }

  void setPrivateKey(const NoisePrivateKey& key);
  Result<std::shared_ptr<Peer>> newPeer(const NoisePublicKey& publicKey);
  std::shared_ptr<Peer> lookupPeerTyped(const NoisePublicKey& publicKey);
  void removePeer(const NoisePublicKey& publicKey);
  void removeAllPeers();
  Error bindUpdate();
  Error bindSetMark(uint32_t mark);
  Error bindClose();
  conn::Bind* bind();
  bool isUnderLoad();
  void sendKeepalivesToPeersWithCurrentKeypair();

  // Configuration protocol (uapi/).
  Error ipcSet(std::string_view text);
  Result<std::string> ipcGet();

  // HandshakeDevice
  StaticIdentity& staticIdentity() override { return staticIdentity_; }
  IndexTable& indexTable() override { return indexTable_; }
  const Obfuscation& obfuscation() const override { return obf_; }
  std::shared_ptr<HandshakePeer> lookupPeer(const NoisePublicKey& publicKey) override;
  void logVerbose(const std::string& line) override { log.verbosef("%s", line); }

  // Derived durations of the timers, from the timing overrides.
  std::chrono::nanoseconds keyRefreshTimeoutSending() const;
  std::chrono::nanoseconds keyRefreshTimeoutReceiving() const;
  std::chrono::nanoseconds retransmitHandshakeTimeout() const;
  std::chrono::nanoseconds sendKeepaliveTimeout() const;
  std::chrono::nanoseconds newHandshakeTimeout() const;
  std::chrono::nanoseconds rejectAfterTime() const;
  uint32_t pickMaxHandshakeAttempts() const;
  // The initiation pacing interval (low bound of the rekey timeout).
  std::chrono::nanoseconds rekeyTimeoutLo() const;

  int64_t mtu() const { return tunMtu_.load(); }

  Logger log;
  // Read by peers and handshake workers when building datagrams: header types, padding lengths,
  // junk and signature packets, and the flag that turns cookies off.
  Obfuscation obf_;
  Timings timings;

  // Recycled storage for the packet path; handshake workers return each element's message buffer
  // to messageBuffers once it has been handled.
  struct Pools {
    WaitPool<InboundContainer> inboundContainers;
    WaitPool<OutboundContainer> outboundContainers;
    WaitPool<MessageBuffer> messageBuffers;
    WaitPool<InboundElement> inboundElements;
    WaitPool<OutboundElement> outboundElements;
  } pool;

  OutboundElement* newOutboundElement();
  void putOutboundElement(OutboundElement* e);
  void putInboundElement(InboundElement* e);
  void putOutboundContainer(OutboundContainer* c);  // with its elements and buffers
  void putInboundContainer(InboundContainer* c);

  // Each queue is built with 1024. The encryption queue's user count is raised in Peer::start and
  // lowered in Peer::stop and when a handshake worker exits.
  struct SharedQueues {
    SharedQueue<OutboundContainer*> encryption{1024};
    SharedQueue<InboundContainer*> decryption{1024};
    SharedQueue<HandshakeElement*> handshake{1024};
  } queue;

  // Sends a cookie reply straight through the bind (handshake_send.cc).
  Error sendHandshakeCookie(const HandshakeElement& elem);

 private:
  friend class Peer;
  friend class IpcSession;
  Error changeState(uint32_t want);
  Error upLocked();
  Error downLocked();
  void unlinkPeerLocked(const std::shared_ptr<Peer>& peer);
  std::vector<std::shared_ptr<Peer>> peerSnapshot();
  void spawn(std::function<void()> fn);

  void routineReadFromTUN();
  void routineEncryption(int id);
  void routineDecryption(int id);
  void routineHandshake(int id);
  void routineReceiveIncoming(int batch, conn::ReceiveFunc fn);
  void routineTUNEventReader();
  void handleHandshakeElement(HandshakeElement& elem);

  // mu serializes state changes, while state stays atomic so isUp and isClosed can read it without
  // the lock.
  struct {
    std::atomic<uint32_t> state{kDeviceDown};
    WaitGroup stopping;
    std::mutex mu;
  } stateGroup_;
  // An alias, so the rest of the class can read the state without naming the group.
  std::atomic<uint32_t>& state_ = stateGroup_.state;

  // Senders take mu shared and check bind for null before using it.
  struct {
    WaitGroup stopping;
    std::shared_mutex mu;
    std::unique_ptr<conn::Bind> bind;
    uint16_t port = 0;
    uint32_t fwmark = 0;
    bool brokenRoaming = false;
    std::vector<std::thread> receivers;
  } net_;

  StaticIdentity staticIdentity_;
  // Keyed by the 32 raw bytes of each peer's public key, so one key can map to only one peer.
  struct {
    std::shared_mutex mu;
    std::map<std::array<uint8_t, 32>, std::shared_ptr<Peer>> keyMap;
  } peers_;

  LoadDetector load_;
  Ratelimiter limiter_;
  AllowedIPs allowedips_;
  IndexTable indexTable_;
  CookieChecker cookieChecker_;

  std::unique_ptr<tun::Device> tun_;
  std::atomic<int64_t> tunMtu_{kDefaultMTU};

  // Exposed through ipcMutex() so configuration sessions outside the class can lock it.
  std::shared_mutex ipcMutex_;
  Signal closed_;

  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;

 public:
  AllowedIPs& allowedips() { return allowedips_; }
  std::shared_mutex& ipcMutex() { return ipcMutex_; }
};

}  // namespace vx::engine
