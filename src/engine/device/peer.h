/*
 * Declares the per-peer object that the handshake code, the allowed-IPs table, the data-path
 * routines and the timers all work on. Outbound containers go to `staged` first and then, once a
 * keypair can take them, to `outbound` and the device's encryption queue in the same order.
 * Inbound containers enter `inbound` in arrival order. The two sequential threads pop these queues
 * and wait on each container's gate, so packets leave in order even though crypto workers finish
 * out of order. Endpoint state is guarded by `endpointMu_`. `enable_shared_from_this` lets the TUN
 * reader turn a raw allowed-IPs result into an owning reference.
 */
#pragma once
// A configured remote peer: its keys and handshake, where its datagrams go, its counters,
// timers and queues, and the two sequential tasks that keep its packets in order.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/sync.h"
#include "engine/allowedips/allowed_ips.h"
#include "engine/conn/conn.h"
#include "engine/device/elements.h"
#include "engine/device/peer_timer.h"
#include "engine/noise/cookie.h"
#include "engine/noise/handshake.h"
#include "engine/noise/keypair.h"
#include "engine/noise/noise_protocol.h"
#include "engine/wire/padding.h"
#include "engine/wire/uint_range.h"

namespace vx::engine {

class Device;

class Peer : public HandshakePeer,
             public AllowedIpsPeer,
             public std::enable_shared_from_this<Peer> {
 public:
  // When `staged` is full, `stagePackets` drops the oldest waiting container to make room, so a
  // peer without keys holds at most this many containers.
  static constexpr size_t kStagedCapacity = 128;
  static constexpr size_t kQueueCapacity = 1024;

  Peer(Device& device, const NoisePublicKey& publicKey);
  ~Peer() override;

  // HandshakePeer
  Handshake& handshake() override { return handshake_; }
  Keypairs& keypairs() override { return keypairs_; }
  bool isRunning() const override { return isRunning_.load(); }
  std::string text() const override { return text_; }

  void start();
  void stop();
  void zeroAndFlushAll();
  void expireCurrentKeypairs();
  void setEndpointFromPacket(const conn::EndpointPtr& endpoint);
  void markEndpointSrcForClearing();
  Error sendBuffers(std::span<const std::span<const unsigned char>> buffers);

  // Configuration side.
  void setEndpoint(conn::EndpointPtr endpoint);
  conn::EndpointPtr endpoint();
  bool disableRoaming();
  void setDisableRoaming(bool v);

  // Data path (send.cc, receive.cc).
  void stagePackets(OutboundContainer* c);
  void sendStagedPackets();
  void flushStagedPackets();
  void sendKeepalive();
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();
  void routineSequentialSender();
  void routineSequentialReceiver();

  // Handshake sending (handshake_send.cc).
  Error sendHandshakeInitiation(bool isRetry);
  Error sendHandshakeResponse();

  // Timer events (timers.cc).
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersStart();
  void timersStop();
  bool timersActive() const;

  Device& device() { return device_; }
  const NoisePublicKey& publicKey() const { return publicKey_; }

  // `txBytes` and `rxBytes` are updated from the data-path threads without a lock. `rxBytes` grows
  // by the plaintext length plus `kTransportMinSize` for each accepted element.
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  // Set by `timersHandshakeComplete` to the device clock's time since epoch, in nanoseconds.
  std::atomic<int64_t> lastHandshakeNano{0};
  AtomicUintRange persistentKeepaliveInterval;
  // Raised by the sequential receiver with each accepted datagram's size, and read by the
  // encryption workers when they choose padding.
  UdpWindow udpWindow;
  CookieGenerator cookieGenerator;

  struct Timers {
    // Counts retransmissions since the last completed handshake. The retransmit expiry gives up
    // once this exceeds `maxHandshakeAttempts`, which is re-picked from the device at start and at
    // each completion.
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<uint32_t> maxHandshakeAttempts{0};
    // Set when data arrives while a keepalive is already pending; the keepalive expiry then
    // re-arms once.
    std::atomic<bool> needAnotherKeepalive{false};
    // Stops the receive-side key refresh from sending more than one initiation until a handshake
    // completes and clears it.
    std::atomic<bool> sentLastMinuteHandshake{false};
  } timers;

  struct Queues {
    // Holds containers that are waiting for a usable keypair. They have no nonce yet and their
    // gates are not taken.
    Channel<OutboundContainer*> staged{kStagedCapacity};
    Channel<OutboundContainer*> outbound{kQueueCapacity};  // nullptr ends the sender
    Channel<InboundContainer*> inbound{kQueueCapacity};    // nullptr ends the receiver
  } queue;

 private:
  friend class Device;
  void expiredRetransmitHandshake(std::chrono::nanoseconds d);
  void expiredSendKeepalive(std::chrono::nanoseconds d);
  void expiredNewHandshake(std::chrono::nanoseconds d);
  void expiredZeroKeyMaterial(std::chrono::nanoseconds d);
  void expiredPersistentKeepalive(std::chrono::nanoseconds d);
  void drainQueues();
  void joinTasks();

  Device& device_;
  NoisePublicKey publicKey_;
  std::string text_;
  std::atomic<bool> isRunning_{false};
  Keypairs keypairs_;
  Handshake handshake_;

  std::mutex endpointMu_;
  conn::EndpointPtr endpoint_;
  bool clearSrcOnTx_ = false;
  bool disableRoaming_ = false;

  std::mutex stateMu_;
  std::thread sender_, receiver_;

 public:
  // Last members: destroyed first, so no expiry runs on a half-destroyed peer.
  PeerTimer retransmitHandshake{[this](auto d) { expiredRetransmitHandshake(d); }};
  PeerTimer sendKeepaliveTimer{[this](auto d) { expiredSendKeepalive(d); }};
  PeerTimer newHandshake{[this](auto d) { expiredNewHandshake(d); }};
  PeerTimer zeroKeyMaterial{[this](auto d) { expiredZeroKeyMaterial(d); }};
  PeerTimer persistentKeepalive{[this](auto d) { expiredPersistentKeepalive(d); }};
};

// "peer(" + the first four characters of the key's Base64 text + "…" + characters 39-42 + ")".
std::string peerText(const NoisePublicKey& key);

}  // namespace vx::engine
