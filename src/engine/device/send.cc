// The outbound path: adapter → TUN reader → per-peer staging → encryption workers → the peer's
// sequential sender → bind.

#include <cstring>

#include "engine/device/device.h"
#include "engine/noise/transport.h"

namespace vx::engine {

// Reads batches of packets from the adapter into element buffers at an offset that leaves room for
// the transport prefix and header. The offset is capped at the buffer size. Packets are grouped by
// the peer owning their destination address, then staged and sent for each running peer.
void Device::routineReadFromTUN() {
  log.verbosef("Routine: TUN reader - started");
  const int batch = batchSize();
  std::vector<OutboundElement*> elems(batch);
  std::vector<std::span<unsigned char>> bufs(batch);
  std::vector<size_t> sizes(batch);
  for (auto& e : elems) e = newOutboundElement();
  std::vector<std::pair<std::shared_ptr<Peer>, OutboundContainer*>> byPeer;

  for (;;) {
    const uint32_t s4 = obf_.paddings.transport.load();
    const size_t offset = std::min<size_t>(s4 + kTransportHeaderSize, kMessageBufferSize);
    for (int i = 0; i < batch; ++i) bufs[i] = std::span(*elems[i]->buffer);
    auto n = tun_->read(bufs, sizes, offset);
    // On a failed read the count is zero, so nothing is routed, and the error is handled after the
    // grouping loop.
    int count = n.ok() ? n.value() : 0;
    // The read may have waited across a configuration change of the transport prefix; a
    // packet sent with the old prefix length would be unreadable to the peer, so it moves.
    const uint32_t s4Now = obf_.paddings.transport.load();
    const size_t offsetNow = s4Now + kTransportHeaderSize;
    for (int i = 0; i < count; ++i) {
      if (sizes[i] == 0) continue;
      OutboundElement* e = elems[i];
      e->packetOffset = offset;
      e->packetLen = sizes[i];
      e->padding = s4;
      // The packet moves only if it fits at the new offset; otherwise it keeps the old prefix
      // length.
      if (s4Now != s4 && offsetNow + sizes[i] <= kMessageBufferSize) {
        std::memmove(e->buffer->data() + offsetNow, e->buffer->data() + offset, sizes[i]);
        e->packetOffset = offsetNow;
        e->padding = s4Now;
      }
      auto pkt = e->packet();
      AllowedIpsPeer* found = nullptr;
      // The destination is IPv4 bytes 16-19 or IPv6 bytes 24-39; packets too short to hold it find
      // no peer.
      switch (pkt[0] >> 4) {
        case 4:
          if (pkt.size() >= 20) found = allowedips_.lookup(pkt.subspan(16, 4));
          break;
        case 6:
          if (pkt.size() >= 40) found = allowedips_.lookup(pkt.subspan(24, 16));
          break;
        default:
          log.verbosef("Received packet with unknown IP version");
      }
      if (!found) continue;  // the slot's element is reused by the next read
      auto peer = static_cast<Peer*>(found)->shared_from_this();
      OutboundContainer* c = nullptr;
      for (auto& [p, pc] : byPeer) {
        if (p == peer) c = pc;
      }
      if (!c) {
        c = pool.outboundContainers.get();
        byPeer.emplace_back(peer, c);
      }
      c->elems.push_back(e);
      // The element now belongs to the container, so the slot gets a fresh one.
      elems[i] = newOutboundElement();
    }
    for (auto& [peer, c] : byPeer) {
      if (peer->isRunning()) {
        peer->stagePackets(c);
        peer->sendStagedPackets();
      } else {
        putOutboundContainer(c);
      }
    }
    byPeer.clear();

    if (!n.ok()) {
      if (n.error().wraps(tun::errTooManySegments())) {
        log.verbosef("Dropped some packets from multi-segment read: %v", n.error());
        continue;
      }
      if (!isClosed()) {
        if (!n.error().wraps(tun::errClosed()))
          log.errorf("Failed to read packet from TUN device: %v", n.error());
        // Closing is started on a separate task rather than called here.
        spawn([this] { close(); });
      }
      break;
    }
  }
  for (auto* e : elems) putOutboundElement(e);
  log.verbosef("Routine: TUN reader - stopped");
  stateGroup_.stopping.done();
  queue.encryption.release();
}

// Loops until the container is queued. If another thread refills the queue between the drop and
// the retry, one more old container is dropped.
void Peer::stagePackets(OutboundContainer* c) {
  for (;;) {
    if (queue.staged.trySend(c)) return;
    // Full: the oldest waiting packets make room.
    if (auto old = queue.staged.tryRecv()) device_.putOutboundContainer(*old);
  }
}

void Peer::flushStagedPackets() {
  while (auto c = queue.staged.tryRecv()) device_.putOutboundContainer(*c);
}

// Sending needs a current keypair whose nonce is below `kRejectAfterMessages` and whose age is
// below `rejectAfterTime`. Otherwise a handshake is started and the packets stay staged until
// `routineSequentialReceiver` or a later call sends them.
void Peer::sendStagedPackets() {
top:
  if (queue.staged.size() == 0 || !device_.isUp()) return;
  auto keypair = keypairs_.currentKeypair();
  if (!keypair || keypair->sendNonce.load() >= kRejectAfterMessages ||
      device_.clock().now() - keypair->created >= device_.rejectAfterTime()) {
    (void)sendHandshakeInitiation(false);
    return;
  }
  for (;;) {
    auto next = queue.staged.tryRecv();
    if (!next) return;
    OutboundContainer* c = *next;
    OutboundContainer* overflow = nullptr;
    auto self = shared_from_this();
    size_t kept = 0;  // the kept elements are compacted to the front, in order
    for (size_t i = 0; i < c->elems.size(); ++i) {
      OutboundElement* e = c->elems[i];
      e->peer = self;
      // Nonces are claimed atomically. For example, with `sendNonce` two below the limit and five
      // elements, the first two get the last two nonces and the other three go to an overflow
      // container. The overflow is restaged, and the jump back to `top` then finds the key
      // exhausted and starts a handshake.
      uint64_t nonce = keypair->sendNonce.fetch_add(1);
      if (nonce < kRejectAfterMessages) {
        e->nonce = nonce;
        e->keypair = keypair;
        c->elems[kept++] = e;
      } else {
        keypair->sendNonce.store(kRejectAfterMessages);
        if (!overflow) overflow = device_.pool.outboundContainers.get();
        e->peer.reset();
        overflow->elems.push_back(e);
      }
    }
    // The gate is taken before the container enters either queue; the encryption worker that
    // finishes it releases it.
    c->gate.lock();
    c->elems.resize(kept);
    if (overflow) stagePackets(overflow);
    // A container whose every element overflowed is recycled, and staging is retried with the same
    // checks.
    if (c->elems.empty()) {
      c->gate.unlock();
      device_.pool.outboundContainers.put(c);
      goto top;
    }
    // The container goes onto the peer's ordered queue before the encryption queue, so the sender
    // receives containers in nonce order.
    if (isRunning()) {
      queue.outbound.send(c);
      device_.queue.encryption.ch.send(c);
    } else {
      c->gate.unlock();
      device_.putOutboundContainer(c);
    }
    if (overflow) goto top;
  }
}

// Pads and seals each element in place. A `packetLen` of 0 marks an element as dropped, and the
// sequential sender skips it.
void Device::routineEncryption(int id) {
  log.verbosef("Routine: encryption worker %d - started", id);
  while (auto next = recvSoon(queue.encryption.ch)) {
    OutboundContainer* c = *next;
    for (auto* e : c->elems) {
      const uint32_t s = e->padding;
      const size_t len = e->packetLen;
      size_t pad = transportPadding(obf_, e->peer->udpWindow, len, s,
                                    static_cast<uint32_t>(std::max<int64_t>(0, tunMtu_.load())),
                                    systemRandom());
      // A datagram must fit its message buffer: padding is cut to the room left, and a packet
      // that leaves no room for its tag (a prefix too long for the packet) is dropped.
      const size_t used = s + kTransportHeaderSize + len + kAeadTagSize;
      if (used > kMessageBufferSize) {
        e->packetLen = 0;
        continue;
      }
      pad = std::min(pad, kMessageBufferSize - used);
      auto sealed =
          sealTransportDatagram(obf_, std::span(*e->buffer), s, len, pad, *e->keypair, e->nonce);
      // The sealed datagram starts at the front of the buffer, prefix included.
      e->packetOffset = 0;
      if (!sealed.ok()) {
        log.errorf("Routing: header obfuscation failed - packet dropped");
        e->packetLen = 0;
      } else {
        e->packetLen = sealed.value();
      }
    }
    c->gate.unlock();
  }
  log.verbosef("Routine: encryption worker %d - stopped", id);
}

void Peer::routineSequentialSender() {
  device_.log.verbosef("%v - Routine: sequential sender - started", text_);
  std::vector<std::span<const unsigned char>> bufs;
  while (auto next = recvSoon(queue.outbound)) {
    OutboundContainer* c = *next;
    if (!c) break;
    // Even for a stopped peer, the container is recycled only after its gate opens, since an
    // encryption worker may still be writing it.
    if (!isRunning()) {
      c->gate.lock();
      c->gate.unlock();
      device_.putOutboundContainer(c);
      continue;
    }
    c->gate.lock();
    c->gate.unlock();
    bufs.clear();
    bool dataSent = false;
    for (auto* e : c->elems) {
      if (e->packetLen == 0) continue;
      if (!e->isKeepalive) dataSent = true;
      bufs.emplace_back(e->packet());
    }
    // Timer events fire even when every element was dropped and nothing is sent.
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    Error err = bufs.empty() ? Error() : sendBuffers(bufs);
    if (dataSent) timersDataSent();
    device_.putOutboundContainer(c);
    if (err) {
      device_.log.errorf("%v - Failed to send data packets: %v", text_, err);
      continue;
    }
    // Key freshness is checked only after a successful send.
    keepKeyFreshSending();
  }
  device_.log.verbosef("%v - Routine: sequential sender - stopped", text_);
}

void Peer::keepKeyFreshSending() {
  auto kp = keypairs_.currentKeypair();
  if (!kp) return;
  uint64_t nonce = kp->sendNonce.load();
  // A refresh starts when more than 2^60 nonces are used, or, for the initiator, when the key is
  // older than `keyRefreshTimeoutSending`.
  if (nonce > (uint64_t{1} << 60) ||
      (kp->isInitiator && device_.clock().now() - kp->created > device_.keyRefreshTimeoutSending()))
    (void)sendHandshakeInitiation(false);
}

// A keepalive is an element with an empty payload, queued only when nothing else is staged.
// `sendStagedPackets` runs either way, so a pending keepalive or staged data still gets pushed.
void Peer::sendKeepalive() {
  if (queue.staged.size() == 0 && isRunning()) {
    OutboundElement* e = device_.newOutboundElement();
    e->packetOffset = e->padding + kTransportHeaderSize;
    e->packetLen = 0;
    e->isKeepalive = true;
    OutboundContainer* c = device_.pool.outboundContainers.get();
    c->elems.push_back(e);
    if (queue.staged.trySend(c))
      device_.log.verbosef("%v - Sending keepalive packet", text_);
    else
      device_.putOutboundContainer(c);
  }
  sendStagedPackets();
}

}  // namespace vx::engine
