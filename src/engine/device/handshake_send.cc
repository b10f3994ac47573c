// Sending handshake messages, and the workers that handle received ones.

#include <shared_mutex>

#include "engine/device/device.h"
#include "engine/wire/datagram.h"
#include "engine/wire/junk.h"

namespace vx::engine {
namespace {

int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<std::span<const unsigned char>> spans(const std::vector<Bytes>& datagrams) {
  // Each view borrows from its entry in datagrams, so the vector must outlive the result; this
  // lets a whole batch go to sendBuffers in one call.
  std::vector<std::span<const unsigned char>> out;
  out.reserve(datagrams.size());
  for (auto& d : datagrams) out.emplace_back(d);
  return out;
}

}  // namespace

// Sends at most one initiation per pacing interval, which is the low bound of the rekey timeout. A
// fresh call (not a retry) resets the attempt counter and picks a new attempt limit. The batch
// goes out as signature datagrams, then junk packets, then the initiation.
// timersHandshakeInitiated runs even when the send fails.
Error Peer::sendHandshakeInitiation(bool isRetry) {
  if (!isRetry) {
    timers.handshakeAttempts.store(0);
    timers.maxHandshakeAttempts.store(device_.pickMaxHandshakeAttempts());
  }
  const auto pacing = std::chrono::duration_cast<WallTime::duration>(device_.rekeyTimeoutLo());
  {
    std::shared_lock hs(handshake_.mutex);
    // A cheap check under the shared lock turns most paced-out callers away before they take the
    // exclusive lock.
    if (device_.clock().now() - handshake_.lastSentHandshake < pacing) return {};
  }
  {
    std::unique_lock hs(handshake_.mutex);
    auto now = device_.clock().now();
    // Checked again because another thread may have stamped lastSentHandshake between the two
    // locks. The stamp is taken before the message is built, so a failed build still counts
    // against the pacing.
    if (now - handshake_.lastSentHandshake < pacing) return {};
    handshake_.lastSentHandshake = now;
  }
  device_.log.verbosef("%v - Sending handshake initiation", text_);

  auto self = shared_from_this();
  auto msg = createMessageInitiation(device_, self);
  if (!msg.ok()) {
    device_.log.errorf("%v - Failed to create initiation message: %v", text_, msg.error());
    return msg.error();
  }
  const Obfuscation& obf = device_.obf_;
  auto sigs = signatureDatagrams(obf, unixSeconds(device_.clock().now()));
  if (!sigs.ok()) return sigs.error();
  auto junk = junkPackets(obf);
  if (!junk.ok()) return junk.error();

  std::array<uint8_t, kInitiationSize> raw{};
  msg->serialize(raw);
  // The trailer length is drawn from this peer's udpWindow, sized from the configured init padding
  // plus the fixed initiation size.
  int64_t trailer =
      peerRandomTrailer(obf, udpWindow, obf.paddings.init.load() + kInitiationSize, systemRandom());
  auto datagram =
      buildHandshakeDatagram(obf, kKindInitiation, raw, trailer, [&](std::span<uint8_t> m) {
        cookieGenerator.addMacs(m);
        timersAnyAuthenticatedPacketTraversal();
        timersAnyAuthenticatedPacketSent();
      });
  if (!datagram.ok()) return datagram.error();

  std::vector<Bytes> batch = std::move(sigs.value());
  for (auto& j : junk.value()) batch.push_back(std::move(j));
  batch.push_back(std::move(datagram.value()));
  Error err = sendBuffers(spans(batch));
  if (err) device_.log.errorf("%v - Failed to send handshake initiation: %v", text_, err);
  timersHandshakeInitiated();
  return err;
}

// Unlike the initiation, this is not paced: it stamps lastSentHandshake on every call. The keypair
// is derived before sending, so a failed derivation aborts without putting anything on the wire,
// and the timers fire before the send is attempted.
Error Peer::sendHandshakeResponse() {
  {
    std::unique_lock hs(handshake_.mutex);
    handshake_.lastSentHandshake = device_.clock().now();
  }
  device_.log.verbosef("%v - Sending handshake response", text_);
  auto self = shared_from_this();
  auto msg = createMessageResponse(device_, self);
  if (!msg.ok()) {
    device_.log.errorf("%v - Failed to create response message: %v", text_, msg.error());
    return msg.error();
  }
  const Obfuscation& obf = device_.obf_;
  std::array<uint8_t, kResponseSize> raw{};
  msg->serialize(raw);
  int64_t trailer = peerRandomTrailer(obf, udpWindow, obf.paddings.response.load() + kResponseSize,
                                      systemRandom());
  auto datagram = buildHandshakeDatagram(obf, kKindResponse, raw, trailer,
                                         [&](std::span<uint8_t> m) { cookieGenerator.addMacs(m); });
  if (!datagram.ok()) return datagram.error();
  if (Error err = beginSymmetricSession(device_, *this)) {
    device_.log.errorf("%v - Failed to derive keypair: %v", text_, err);
    return err;
  }
  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  std::span<const unsigned char> one[1] = {datagram.value()};
  Error err = sendBuffers(one);
  if (err) device_.log.errorf("%v - Failed to send handshake response: %v", text_, err);
  return err;
}

// Replies to a handshake that admission turned away. A failed send, or a missing bind, is dropped
// silently, and the function still returns success.
Error Device::sendHandshakeCookie(const HandshakeElement& elem) {
  log.verbosef("Sending cookie response for denied handshake message for %v",
               elem.endpoint->dstToString());
  auto msg = elem.packet();
  // The 32-bit little-endian field at offset 4 of the received message becomes the reply's
  // receiver index.
  uint32_t receiver = loadLe32(msg.data() + 4);
  // The reply's type is drawn from the configured set of cookie header values.
  uint32_t type = obf_.headers.cookie.load().pickOne();
  auto reply = cookieChecker_.createReply(msg, receiver, elem.endpoint->dstToBytes(), type);
  if (!reply.ok()) {
    log.errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<uint8_t, kCookieReplySize> raw{};
  reply->serialize(raw);
  int64_t trailer =
      deviceRandomTrailer(obf_, obf_.paddings.cookie.load() + kCookieReplySize, systemRandom());
  auto datagram = buildHandshakeDatagram(obf_, kKindCookieReply, raw, trailer, {});
  if (!datagram.ok()) return datagram.error();
  // Holding net_.mu shared keeps the bind from being replaced or closed during the send.
  std::shared_lock lk(net_.mu);
  if (net_.bind) {
    std::span<const unsigned char> one[1] = {datagram.value()};
    (void)net_.bind->send(one, *elem.endpoint);
  }
  return {};
}

// Runs until the handshake channel's recv returns empty. Each element is heap-allocated and owns
// its buffer: the buffer goes back to the pool and the element is deleted after handling, whatever
// the outcome.
void Device::routineHandshake(int id) {
  log.verbosef("Routine: handshake worker %d - started", id);
  while (auto next = queue.handshake.ch.recv()) {
    HandshakeElement* elem = *next;
    handleHandshakeElement(*elem);
    pool.messageBuffers.put(elem->buffer);
    delete elem;
  }
  log.verbosef("Routine: handshake worker %d - stopped", id);
  // Drops this worker's hold on the encryption queue once the handshake queue has ended.
  queue.encryption.release();
}

// Cookie replies skip admission and are matched by receiver index to a running peer. Initiations
// and responses must first pass admitHandshakeMessage, which can reject a bad mac1, ask for a
// cookie or rate-limit the sender. An accepted initiation is answered at once; an accepted
// response derives the session keys and then sends a keepalive.
void Device::handleHandshakeElement(HandshakeElement& elem) {
  auto msg = elem.packet();
  if (elem.msgType == kKindCookieReply) {
    auto reply = MessageCookieReply::parse(msg);
    if (!reply) {
      log.verbosef("Failed to decode cookie reply");
      return;
    }
    auto entry = indexTable_.lookup(reply->receiver);
    if (!entry.peer || !entry.peer->isRunning()) return;
    log.verbosef("Receiving cookie response from %s", elem.endpoint->dstToString());
    auto peer = std::static_pointer_cast<Peer>(entry.peer);
    if (!peer->cookieGenerator.consumeReply(*reply))
      log.verbosef("Could not decrypt invalid cookie response");
    return;
  }
  if (elem.msgType != kKindInitiation && elem.msgType != kKindResponse) {
    log.errorf("Invalid packet ended up in the handshake queue");
    return;
  }
  auto source = elem.endpoint->dstToBytes();
  auto ip = elem.endpoint->dstIP();
  std::span<const uint8_t> ipBytes = ip ? ip->raw() : std::span<const uint8_t>();
  bool disable = obf_.disableCookies.load();
  // With cookies disabled, the load flag passed in is forced to false and isUnderLoad is never
  // called.
  auto admission = admitHandshakeMessage(cookieChecker_, limiter_, msg, source, ipBytes,
                                         disable ? false : isUnderLoad(), disable);
  switch (admission) {
    case Admission::kBadMac1:
      log.verbosef("Received packet with invalid mac1");
      return;
    case Admission::kSendCookie:
      (void)sendHandshakeCookie(elem);
      return;
    case Admission::kRateLimited:
      return;
    case Admission::kAccept:
      break;
  }

  if (elem.msgType == kKindInitiation) {
    auto parsed = MessageInitiation::parse(msg);
    if (!parsed) {
      log.errorf("Failed to decode initiation message");
      return;
    }
    // The type is overwritten with the canonical kind, so consumeMessageInitiation does not depend
    // on the header value read off the wire.
    parsed->type = kKindInitiation;
    auto hp = consumeMessageInitiation(*this, *parsed);
    if (!hp) {
      log.verbosef("Received invalid initiation message from %s", elem.endpoint->dstToString());
      return;
    }
    auto peer = std::static_pointer_cast<Peer>(hp);
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    // The endpoint is updated only after the initiation has been authenticated by
    // consumeMessageInitiation.
    peer->setEndpointFromPacket(elem.endpoint);
    log.verbosef("%v - Received handshake initiation", peer->text());
    peer->rxBytes.fetch_add(kInitiationSize);
    (void)peer->sendHandshakeResponse();
    return;
  }

  auto parsed = MessageResponse::parse(msg);
  if (!parsed) {
    log.errorf("Failed to decode response message");
    return;
  }
  parsed->type = kKindResponse;
  auto hp = consumeMessageResponse(*this, *parsed);
  if (!hp) {
    log.verbosef("Received invalid response message from %s", elem.endpoint->dstToString());
    return;
  }
  auto peer = std::static_pointer_cast<Peer>(hp);
  peer->setEndpointFromPacket(elem.endpoint);
  log.verbosef("%v - Received handshake response", peer->text());
  peer->rxBytes.fetch_add(kResponseSize);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  // Derivation comes before the session timers and the keepalive, so a failure leaves the peer
  // with no new session and nothing sent.
  if (Error err = beginSymmetricSession(*this, *peer)) {
    log.errorf("%v - Failed to derive keypair: %v", peer->text(), err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  peer->sendKeepalive();
}

}  // namespace vx::engine
