/*
 * Runs the handshake steps and keypair start-up over the narrow device and peer interfaces. The
 * initiator calls createMessageInitiation, the responder consumeMessageInitiation then
 * createMessageResponse, the initiator consumeMessageResponse; both then call
 * beginSymmetricSession, each step checking the hs.state left by the one before. Locks go
 * identity, handshake, keypairs. Received messages are worked on in local copies and written to
 * the handshake only after all checks pass.
 */
#include "engine/noise/noise_protocol.h"

#include <mutex>

#include "base/format.h"

namespace vx::engine {
namespace {

// Zeroes the secrets of a consumed message's working copies on every way out.
template <size_t N>
struct Scrub {
  // Points at buffers declared before the Scrub, so they are still alive when its destructor wipes
  // them.
  std::array<Hash32*, N> items;
  ~Scrub() {
    for (Hash32* h : items) secureZero(*h);
  }
};

NoisePublicKey publicKeyFromBytes(const std::array<uint8_t, 32>& b) {
  NoisePublicKey k;
  k.bytes = b;
  return k;
}

}  // namespace

Result<MessageInitiation> createMessageInitiation(HandshakeDevice& device,
                                                  const std::shared_ptr<HandshakePeer>& peer) {
  StaticIdentity& id = device.staticIdentity();
  std::shared_lock idLock(id.mutex);
  Handshake& hs = peer->handshake();
  std::unique_lock hsLock(hs.mutex);

  // Restarts from the initial hash and chain key, dropping whatever an earlier attempt left.
  hs.hash = initialHash();
  hs.chainKey = initialChainKey();
  auto eph = newPrivateKey();
  if (!eph.ok()) return eph.error();
  hs.localEphemeral = *eph;
  eph->zero();
  mixHash(hs.hash, hs.remoteStatic.span());

  MessageInitiation msg;
  msg.type = device.obfuscation().headers.init.load().pickOne(device.random());
  msg.ephemeral = publicKeyOf(hs.localEphemeral).bytes;
  kdf1(hs.chainKey, hs.chainKey, msg.ephemeral);
  mixHash(hs.hash, msg.ephemeral);

  auto ss = sharedSecret(hs.localEphemeral, hs.remoteStatic);
  if (!ss.ok()) return ss.error();
  Hash32 key{};
  // Wipes the derived key and the shared secret on each return below, errors included.
  Scrub<2> scrub{{&key, &*ss}};
  kdf2(hs.chainKey, key, hs.chainKey, *ss);
  sealZeroNonce(key, id.publicKey.span(), hs.hash, msg.sealedStatic.data());
  mixHash(hs.hash, msg.sealedStatic);

  NoisePublicKey precomputed = publicKeyFromBytes(hs.precomputedStaticStatic);
  // An all-zero precomputed static-static secret is reported as an invalid public key.
  if (precomputed.isZero()) return Error(std::string(kInvalidPublicKey));
  kdf2(hs.chainKey, key, hs.chainKey, hs.precomputedStaticStatic);
  Timestamp ts = Timestamp::stamp(device.clock().now());
  sealZeroNonce(key, ts.bytes, hs.hash, msg.timestamp.data());

  IndexTable& table = device.indexTable();
  // The previous attempt's index is released before a new one is taken; localIndex is 0 in
  // between, so a failed allocation leaves no index recorded.
  table.removeHandshake(hs.localIndex, &hs);
  hs.localIndex = 0;
  auto index = table.newIndexForHandshake(peer, &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;
  msg.sender = *index;

  // Mixed last, so the hash covers ephemeral, sealed static and timestamp in the order the
  // responder mixes them.
  mixHash(hs.hash, msg.timestamp);
  hs.state = kHandshakeInitiationCreated;
  return msg;
}

std::shared_ptr<HandshakePeer> consumeMessageInitiation(HandshakeDevice& device,
                                                        const MessageInitiation& msg) {
  if (msg.type != kKindInitiation) return nullptr;
  StaticIdentity& id = device.staticIdentity();
  std::shared_lock idLock(id.mutex);

  // Everything is derived in these locals; the peer's handshake is written only at the end, so a
  // message failing any check changes nothing there.
  Hash32 h = initialHash(), ck{}, key{};
  Scrub<3> scrub{{&h, &ck, &key}};
  mixHash(h, id.publicKey.span());
  mixHash(h, msg.ephemeral);
  kdf1(ck, initialChainKey(), msg.ephemeral);

  auto ss = sharedSecret(id.privateKey, publicKeyFromBytes(msg.ephemeral));
  if (!ss.ok()) return nullptr;
  kdf2(ck, key, ck, *ss);
  secureZero(*ss);
  NoisePublicKey peerKey;
  // The sealed static key opens only under the key derived above and yields the public key used to
  // find the peer.
  if (!openZeroNonce(key, msg.sealedStatic, h, peerKey.data())) return nullptr;
  mixHash(h, msg.sealedStatic);

  std::shared_ptr<HandshakePeer> peer = device.lookupPeer(peerKey);
  if (!peer || !peer->isRunning()) return nullptr;
  Handshake& hs = peer->handshake();

  Timestamp ts;
  bool replay = false, flood = false;
  const WallTime now = device.clock().now();
  {
    std::shared_lock hsLock(hs.mutex);
    if (publicKeyFromBytes(hs.precomputedStaticStatic).isZero()) return nullptr;
    kdf2(ck, key, ck, hs.precomputedStaticStatic);
    if (!openZeroNonce(key, msg.timestamp, h, ts.bytes.data())) return nullptr;
    mixHash(h, msg.timestamp);
    // A timestamp not strictly after the last accepted one is a replay; one within
    // kHandshakeFloodInterval of the last consumed initiation is a flood.
    replay = !ts.after(hs.lastTimestamp);
    flood = now - hs.lastInitiationConsumption <= kHandshakeFloodInterval;
  }
  if (replay) {
    device.logVerbose(sprintf("%s - ConsumeMessageInitiation: handshake replay @ %s", peer->text(),
                              ts.toString()));
    return nullptr;
  }
  if (flood) {
    device.logVerbose(sprintf("%s - ConsumeMessageInitiation: handshake flood", peer->text()));
    return nullptr;
  }

  // Another initiation may have been committed between the two locks, so timestamp and consumption
  // time are only moved forward.
  std::unique_lock hsLock(hs.mutex);
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = msg.sender;
  hs.remoteEphemeral = publicKeyFromBytes(msg.ephemeral);
  if (ts.after(hs.lastTimestamp)) hs.lastTimestamp = ts;
  if (now > hs.lastInitiationConsumption) hs.lastInitiationConsumption = now;
  hs.state = kHandshakeInitiationConsumed;
  return peer;
}

Result<MessageResponse> createMessageResponse(HandshakeDevice& device,
                                              const std::shared_ptr<HandshakePeer>& peer) {
  Handshake& hs = peer->handshake();
  std::unique_lock hsLock(hs.mutex);
  if (hs.state != kHandshakeInitiationConsumed) {
    return Error("handshake initiation must be consumed first");
  }

  IndexTable& table = device.indexTable();
  table.removeHandshake(hs.localIndex, &hs);
  hs.localIndex = 0;
  auto index = table.newIndexForHandshake(peer, &hs);
  if (!index.ok()) return index.error();
  hs.localIndex = *index;

  MessageResponse msg;
  msg.type = device.obfuscation().headers.response.load().pickOne(device.random());
  msg.sender = hs.localIndex;
  msg.receiver = hs.remoteIndex;

  auto eph = newPrivateKey();
  if (!eph.ok()) return eph.error();
  hs.localEphemeral = *eph;
  eph->zero();
  msg.ephemeral = publicKeyOf(hs.localEphemeral).bytes;
  mixHash(hs.hash, msg.ephemeral);
  kdf1(hs.chainKey, hs.chainKey, msg.ephemeral);

  // The chain key absorbs the ephemeral-ephemeral then the ephemeral-static secret, each wiped
  // right after.
  auto ee = sharedSecret(hs.localEphemeral, hs.remoteEphemeral);
  if (!ee.ok()) return ee.error();
  kdf1(hs.chainKey, hs.chainKey, *ee);
  secureZero(*ee);
  auto es = sharedSecret(hs.localEphemeral, hs.remoteStatic);
  if (!es.ok()) return es.error();
  kdf1(hs.chainKey, hs.chainKey, *es);
  secureZero(*es);

  Hash32 tau{}, key{};
  Scrub<2> scrub{{&tau, &key}};
  // kdf3 over the preshared key yields the next chain key, tau for the hash, and the key that
  // seals the empty payload.
  kdf3(hs.chainKey, tau, key, hs.chainKey, hs.presharedKey.span());
  mixHash(hs.hash, tau);
  sealZeroNonce(key, {}, hs.hash, msg.empty.data());
  mixHash(hs.hash, msg.empty);
  hs.state = kHandshakeResponseCreated;
  return msg;
}

std::shared_ptr<HandshakePeer> consumeMessageResponse(HandshakeDevice& device,
                                                      const MessageResponse& msg) {
  if (msg.type != kKindResponse) return nullptr;
  // The receiver field is our index from the initiation; it must still map to both a handshake and
  // a peer.
  IndexTableEntry entry = device.indexTable().lookup(msg.receiver);
  if (!entry.handshake || !entry.peer) return nullptr;
  Handshake& hs = *entry.handshake;

  Hash32 h{}, ck{}, tau{}, key{};
  Scrub<4> scrub{{&h, &ck, &tau, &key}};
  {
    // Identity before handshake, the order every other path takes.
    StaticIdentity& id = device.staticIdentity();
    std::shared_lock idLock(id.mutex);
    // Both locks are shared while the X25519 work only reads; results are written under the write
    // lock below after a recheck.
    std::shared_lock hsLock(hs.mutex);
    if (hs.state != kHandshakeInitiationCreated) return nullptr;
    h = hs.hash;
    ck = hs.chainKey;
    mixHash(h, msg.ephemeral);
    kdf1(ck, ck, msg.ephemeral);
    NoisePublicKey eph = publicKeyFromBytes(msg.ephemeral);
    auto ee = sharedSecret(hs.localEphemeral, eph);
    if (!ee.ok()) return nullptr;
    kdf1(ck, ck, *ee);
    secureZero(*ee);
    auto se = sharedSecret(id.privateKey, eph);
    if (!se.ok()) return nullptr;
    kdf1(ck, ck, *se);
    secureZero(*se);
    kdf3(ck, tau, key, ck, hs.presharedKey.span());
    mixHash(h, tau);
    uint8_t none[1];
    if (!openZeroNonce(key, msg.empty, h, none)) return nullptr;
    mixHash(h, msg.empty);
  }

  std::unique_lock hsLock(hs.mutex);
  // A new initiation may have replaced the one this response answers while we computed.
  if (hs.state != kHandshakeInitiationCreated || hs.localIndex != msg.receiver) return nullptr;
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = msg.sender;
  hs.state = kHandshakeResponseConsumed;
  return entry.peer;
}

Error beginSymmetricSession(HandshakeDevice& device, HandshakePeer& peer) {
  Handshake& hs = peer.handshake();
  IndexTable& table = device.indexTable();
  std::unique_lock hsLock(hs.mutex);

  Hash32 sendKey{}, recvKey{};
  Scrub<2> scrub{{&sendKey, &recvKey}};
  bool isInitiator;
  if (hs.state == kHandshakeResponseConsumed) {
    // The initiator sends with the first output and the responder with the second, so each side's
    // send key is the other's receive key.
    kdf2(sendKey, recvKey, hs.chainKey, {});
    isInitiator = true;
  } else if (hs.state == kHandshakeResponseCreated) {
    kdf2(recvKey, sendKey, hs.chainKey, {});
    isInitiator = false;
  } else {
    return errorf("invalid state for keypair derivation: %v", handshakeStateName(hs.state));
  }
  // Chain key, hash and ephemeral are no longer needed; kHandshakeZeroed makes a second call fail
  // the state check.
  secureZero(hs.chainKey);
  secureZero(hs.hash);
  hs.localEphemeral.zero();
  hs.state = kHandshakeZeroed;

  auto kp = std::make_shared<Keypair>();
  kp->send.setKey(sendKey);
  kp->receive.setKey(recvKey);
  kp->created = device.clock().now();
  kp->replayFilter.reset();
  kp->isInitiator = isInitiator;
  kp->localIndex = hs.localIndex;
  kp->remoteIndex = hs.remoteIndex;

  // The table entry now points at the keypair, so the handshake forgets the index and later
  // removeHandshake calls do not target it.
  table.swapIndexForKeypair(hs.localIndex, kp);
  hs.localIndex = 0;

  Keypairs& kps = peer.keypairs();
  std::unique_lock kpLock(kps.mutex);
  std::shared_ptr<Keypair> previous = kps.previous, next = kps.next, current = kps.current;
  // The initiator uses the new keypair at once: a pending next becomes previous and current is
  // deleted, otherwise current becomes previous; the old previous is deleted either way.
  if (isInitiator) {
    if (next) {
      kps.setNextLocked(nullptr);
      kps.previous = next;
      deleteKeypair(table, current);
    } else {
      kps.previous = current;
    }
    deleteKeypair(table, previous);
    kps.current = kp;
  } else {
    // The responder parks the keypair in next until receivedWithKeypair sees it used, deleting the
    // old next and previous.
    kps.setNextLocked(kp);
    deleteKeypair(table, next);
    deleteKeypair(table, previous);
    kps.previous = nullptr;
  }
  return Error();
}

bool receivedWithKeypair(IndexTable& table, Keypairs& keypairs, const Keypair* keypair) {
  // Packets not sent with next skip the lock through the published pointer; the check repeats
  // under the lock because next may have changed since.
  if (!keypair || !keypairs.isNext(keypair)) return false;
  std::unique_lock lock(keypairs.mutex);
  if (keypairs.next.get() != keypair) return false;
  deleteKeypair(table, keypairs.previous);
  keypairs.previous = keypairs.current;
  keypairs.current = keypairs.next;
  keypairs.setNextLocked(nullptr);
  return true;
}

}  // namespace vx::engine
