// The inbound path: bind → receive tasks → decryption workers or handshake workers → the peer's
// sequential receiver → adapter; and the adapter's event reader.

#include <thread>

#include "engine/device/device.h"
#include "engine/device/inner_packet.h"
#include "engine/noise/transport.h"
#include "engine/wire/classify.h"

namespace vx::engine {

// Reads only the outer IP header. An empty packet or one starting with a zero byte returns the
// default result. For IPv4, bytes 2-3 give the total length; for example 0x00 0x54 gives 84, which
// is valid if the buffer holds at least 84 bytes, and the source is bytes 12-15. For IPv6, the
// payload length in bytes 4-5 plus the 40-byte header is the total, and the source is bytes 8-23.
InnerPacket checkInnerPacket(std::span<const uint8_t> p) {
  auto bad = [](InnerPacket::Verdict v) {
    InnerPacket r;
    r.verdict = v;
    return r;
  };
  InnerPacket r;
  if (p.empty() || p[0] == 0) return r;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return bad(InnerPacket::kBadLength);
      size_t total = (size_t{p[2]} << 8) | p[3];
      if (total < 20 || total > p.size()) return bad(InnerPacket::kBadLength);
      return {InnerPacket::kValid, total, p.subspan(12, 4), false};
    }
    case 6: {
      if (p.size() < 40) return bad(InnerPacket::kBadLength);
      size_t total = ((size_t{p[4]} << 8) | p[5]) + 40;
      if (total > p.size()) return bad(InnerPacket::kBadLength);
      return {InnerPacket::kValid, total, p.subspan(8, 16), true};
    }
    default:
      return bad(InnerPacket::kBadVersion);
  }
}

// One task runs per bind receive function. It reads a batch and classifies each datagram.
// Transport messages are grouped into one container per peer per batch, locked here and unlocked
// by the decryption worker. A buffer handed on is replaced by a fresh one from the pool, so the
// next read never overwrites it.
void Device::routineReceiveIncoming(int batch, conn::ReceiveFunc recv) {
  log.verbosef("Routine: receive incoming %s - started", recv.name);
  std::vector<MessageBuffer*> buffers(batch);
  std::vector<std::span<unsigned char>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<conn::EndpointPtr> eps(batch);
  for (auto& b : buffers) b = pool.messageBuffers.get();
  std::vector<std::pair<std::shared_ptr<Peer>, InboundContainer*>> byPeer;
  // Temporary errors are retried up to 10 times with a third-of-a-second sleep; any successful
  // read resets the count.
  int deathSpiral = 0;

  for (;;) {
    for (int i = 0; i < batch; ++i) bufs[i] = std::span(*buffers[i]);
    auto n = recv.fn(bufs, sizes, eps);
    if (!n.ok()) {
      if (n.error().wraps(conn::errNetClosed())) break;
      log.verbosef("Failed to receive %s packet: %v", recv.name, n.error());
      auto* net = n.error().find<conn::NetErrorDetail>();
      if (net && !net->temporary) break;
      if (deathSpiral < 10) {
        ++deathSpiral;
        std::this_thread::sleep_for(std::chrono::nanoseconds(333333333));
        continue;
      }
      break;
    }
    deathSpiral = 0;
    for (int i = 0; i < n.value(); ++i) {
      auto datagram = std::span(buffers[i]->data(), sizes[i]);
      auto cls = classifyDatagram(obf_, datagram, indexTable_);
      if (!cls.ok()) {
        log.verbosef("%v", cls.error());
        continue;
      }
      if (cls->tooShort) continue;
      // The classifier may have skipped a prefix, so the message's position inside the buffer is
      // kept rather than assumed to be zero.
      const size_t offset = static_cast<size_t>(cls->message.data() - buffers[i]->data());
      switch (cls->kind) {
        case kKindTransport: {
          if (cls->message.size() < kTransportMinSize) continue;
          auto header = readTransportHeader(cls->message);
          auto entry = indexTable_.lookup(header.receiver);
          // Drops messages for unknown receiver indices and for keypairs at or past
          // `rejectAfterTime`.
          if (!entry.keypair || clock().now() - entry.keypair->created >= rejectAfterTime())
            continue;
          auto peer = std::static_pointer_cast<Peer>(entry.peer);
          if (!peer) continue;
          InboundElement* e = pool.inboundElements.get();
          e->buffer = buffers[i];
          e->packetOffset = offset;
          e->packetLen = cls->message.size();
          e->keypair = entry.keypair;
          e->endpoint = eps[i];
          e->counter = 0;
          e->padding = cls->prefix;
          e->failed = false;
          InboundContainer* c = nullptr;
          // A linear search is used because a batch holds few distinct peers.
          for (auto& [p, pc] : byPeer) {
            if (p == peer) c = pc;
          }
          if (!c) {
            c = pool.inboundContainers.get();
            c->gate.lock();
            byPeer.emplace_back(peer, c);
          }
          c->elems.push_back(e);
          buffers[i] = pool.messageBuffers.get();
          break;
        }
        case kKindInitiation:
        case kKindResponse:
        case kKindCookieReply: {
          auto* h =
              new HandshakeElement{cls->kind, buffers[i], offset, cls->message.size(), eps[i]};
          // If the handshake queue is full the datagram is dropped and its buffer stays in the
          // slot for the next read.
          if (queue.handshake.ch.trySend(h)) {
            buffers[i] = pool.messageBuffers.get();
          } else {
            delete h;
          }
          break;
        }
        default:
          log.verbosef("Received message with unknown type");
      }
    }
    // The container goes onto the peer's queue before the decryption queue, so the sequential
    // receiver sees containers in arrival order. A stopped peer's container is unlocked and
    // recycled instead.
    for (auto& [peer, c] : byPeer) {
      if (peer->isRunning()) {
        peer->queue.inbound.send(c);
        queue.decryption.ch.send(c);
      } else {
        c->gate.unlock();
        putInboundContainer(c);
      }
    }
    byPeer.clear();
  }
  log.verbosef("Routine: receive incoming %s - stopped", recv.name);
  // The last releasing user closes each shared queue, which ends the workers' `recvSoon` loops.
  queue.decryption.release();
  queue.handshake.release();
  net_.stopping.done();
  for (auto* b : buffers) pool.messageBuffers.put(b);
}

// The counter is read as little-endian bytes 8-15 of the message. On success the element's offset
// and length are repointed at the plaintext inside the same buffer. The gate opens only after
// every element is done, so the receiver never sees a half-finished container.
void Device::routineDecryption(int id) {
  log.verbosef("Routine: decryption worker %d - started", id);
  while (auto next = recvSoon(queue.decryption.ch)) {
    InboundContainer* c = *next;
    for (auto* e : c->elems) {
      auto msg = e->packet();
      e->counter = loadLe64(msg.data() + 8);
      auto plain = openTransportMessage(*e->keypair, msg);
      if (!plain) {
        e->failed = true;
        continue;
      }
      e->packetOffset = static_cast<size_t>(plain->data() - e->buffer->data());
      e->packetLen = plain->size();
    }
    c->gate.unlock();
  }
  log.verbosef("Routine: decryption worker %d - stopped", id);
}

void Peer::routineSequentialReceiver() {
  device_.log.verbosef("%v - Routine: sequential receiver - started", text_);
  std::vector<std::span<unsigned char>> toTun;
  while (auto next = recvSoon(queue.inbound)) {
    InboundContainer* c = *next;
    if (!c) break;
    // Taking and releasing the gate waits until a decryption worker has finished this container.
    c->gate.lock();
    c->gate.unlock();
    toTun.clear();
    InboundElement* lastValid = nullptr;
    bool dataReceived = false;
    uint64_t rx = 0;
    for (auto* e : c->elems) {
      if (e->failed) continue;
      // The replay check runs here, in order, after authentication, so a forged counter cannot
      // advance the window.
      if (!e->keypair->replayFilter.validateCounter(e->counter, kRejectAfterMessages)) continue;
      lastValid = e;
      // When this returns true, the endpoint is updated, the handshake is counted as complete, and
      // packets staged for lack of a key are sent.
      if (receivedWithKeypair(device_.indexTable(), keypairs_, e->keypair.get())) {
        setEndpointFromPacket(e->endpoint);
        timersHandshakeComplete();
        sendStagedPackets();
      }
      udpWindow.raise(e->packetLen + e->padding + kTransportHeaderSize);
      rx += e->packetLen + kTransportMinSize;
      auto check = checkInnerPacket(e->packet());
      switch (check.verdict) {
        case InnerPacket::kKeepalive:
          device_.log.verbosef("%v - Receiving keepalive packet", text_);
          continue;
        // Malformed inner packets still count as data for the keepalive timer but are not written.
        case InnerPacket::kBadLength:
          dataReceived = true;
          continue;
        case InnerPacket::kBadVersion:
          dataReceived = true;
          device_.log.verbosef("Packet with invalid IP version from %v", text_);
          continue;
        case InnerPacket::kValid:
          dataReceived = true;
          break;
      }
      // The inner source address must map back to this peer in the allowed-IPs table; otherwise
      // the packet is dropped.
      if (device_.allowedips().lookup(check.source) != this) {
        device_.log.verbosef(check.v6 ? "IPv6 packet with disallowed source address from %v"
                                      : "IPv4 packet with disallowed source address from %v",
                             text_);
        continue;
      }
      // Written from behind the prefix: the 16 header bytes, then the packet.
      toTun.emplace_back(e->buffer->data() + e->padding, kTransportHeaderSize + check.length);
    }
    rxBytes.fetch_add(rx);
    // The endpoint and timers are updated once per container, from the last accepted element.
    if (lastValid) {
      setEndpointFromPacket(lastValid->endpoint);
      keepKeyFreshReceiving();
      timersAnyAuthenticatedPacketTraversal();
      timersAnyAuthenticatedPacketReceived();
    }
    if (dataReceived) timersDataReceived();
    if (!toTun.empty()) {
      // The write is given `kTransportHeaderSize` as its offset, matching the header bytes left in
      // front of each packet.
      auto w = device_.tun_->write(toTun, kTransportHeaderSize);
      if (!w.ok() && !device_.isClosed())
        device_.log.errorf("Failed to write packets to TUN device: %v", w.error());
    }
    device_.putInboundContainer(c);
  }
  device_.log.verbosef("%v - Routine: sequential receiver - stopped", text_);
}

// Only the initiator of the current keypair refreshes from the receive side, and only once until
// `timersHandshakeComplete` clears the flag.
void Peer::keepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load()) return;
  auto kp = keypairs_.currentKeypair();
  if (kp && kp->isInitiator &&
      device_.clock().now() - kp->created > device_.keyRefreshTimeoutReceiving()) {
    timers.sentLastMinuteHandshake.store(true);
    (void)sendHandshakeInitiation(false);
  }
}

void Device::routineTUNEventReader() {
  log.verbosef("Routine: event worker - started");
  while (auto ev = tun_->events().recv()) {
    if (*ev & tun::EventMTUUpdate) {
      auto mtu = tun_->mtu();
      if (!mtu.ok()) {
        log.errorf("Failed to load updated MTU of device: %v", mtu.error());
      } else if (mtu.value() < 0) {
        log.errorf("MTU not updated to negative value: %v", mtu.value());
      } else {
        int64_t v = mtu.value();
        std::string suffix;
        // MTUs above `kMaxInnerPacket` are capped. The change is logged only when the stored value
        // actually differs.
        if (v > static_cast<int64_t>(kMaxInnerPacket)) {
          suffix = sprintf(" (too large, capped at %v)", kMaxInnerPacket);
          v = kMaxInnerPacket;
        }
        if (tunMtu_.exchange(v) != v) log.verbosef("MTU updated: %v%s", v, suffix);
      }
    }
    if (*ev & tun::EventUp) {
      log.verbosef("Interface up requested");
      (void)up();
    }
    if (*ev & tun::EventDown) {
      log.verbosef("Interface down requested");
      (void)down();
    }
  }
  log.verbosef("Routine: event worker - stopped");
}

}  // namespace vx::engine
