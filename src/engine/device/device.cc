/*
 * Runs the tunnel device. The constructor takes the TUN device and the UDP bind and spawns the
 * encryption, decryption and handshake workers plus the TUN readers. up, down and close move the
 * state between down, up and closed under stateGroup_.mu. Bringing the device up reopens the bind
 * and starts one receiver thread per receive function. The file also manages the peer map keyed by
 * public key, the allowed-IPs table, element pools and timing values derived from configured
 * ranges. Lock order is identity, then peers, then per-peer handshake. Peers are stopped only
 * after the peer lock is released, and the socket lock is taken only after a peer snapshot.
 */
#include "engine/device/device.h"

#include <thread>

#include "base/format.h"

namespace vx::engine {

std::string deviceStateName(uint32_t state) {
  switch (state) {
    case kDeviceDown:
      return "down";
    case kDeviceUp:
      return "up";
    case kDeviceClosed:
      return "closed";
    default:
      // An unknown state is shown with its number, for example deviceState(7).
      return sprintf("deviceState(%d)", state);
  }
}

// The code and cause appear in the message and also travel in an IPCError detail that callers can
// inspect.
Error ipcError(int64_t code, const Error& cause) {
  return Error(sprintf("IPC error %d: %v", code, cause), std::make_shared<IPCError>(code, cause));
}

Device::Device(std::unique_ptr<tun::Device> tunDevice, std::unique_ptr<conn::Bind> bind,
               Logger logger)
    : log(std::move(logger)) {
  ensureSodium();
  net_.bind = std::move(bind);
  tun_ = std::move(tunDevice);
  auto mtu = tun_->mtu();
  if (!mtu.ok()) {
    log.errorf("Trouble determining MTU, assuming default: %v", mtu.error());
    tunMtu_.store(kDefaultMTU);
  } else {
    tunMtu_.store(mtu.value());
  }
  limiter_.init();

  // hardware_concurrency may report 0, so at least one worker of each kind is started. Ids run
  // from 1 to n.
  int n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  queue.encryption.addUsers(n);  // the handshake workers send through it
  for (int i = 1; i <= n; ++i) {
    spawn([this, i] { routineEncryption(i); });
    spawn([this, i] { routineDecryption(i); });
    spawn([this, i] { routineHandshake(i); });
  }
  // close() waits on this counter before closing the limiter.
  stateGroup_.stopping.add(1);
  queue.encryption.addUsers(1);
  spawn([this] { routineReadFromTUN(); });
  spawn([this] { routineTUNEventReader(); });
}

Device::~Device() {
  close();
  closed_.wait();
  // Threads are swapped out under tasksMu_ and joined without it.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  {
    std::unique_lock lk(net_.mu);
    for (auto& t : net_.receivers) t.join();
    net_.receivers.clear();
  }
  // Whatever still waits in the handshake queue goes back now that no worker reads it.
  while (auto e = queue.handshake.ch.tryRecv()) {
    pool.messageBuffers.put((*e)->buffer);
    delete *e;
  }
}

void Device::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

// With no bind, 1 stands in for the bind side; the TUN batch size can still raise the result.
int Device::batchSize() {
  std::shared_lock lk(net_.mu);
  int b = net_.bind ? net_.bind->batchSize() : 1;
  return std::max(b, tun_->batchSize());
}

Error Device::up() { return changeState(kDeviceUp); }
Error Device::down() { return changeState(kDeviceDown); }

Error Device::changeState(uint32_t want) {
  std::lock_guard lk(stateGroup_.mu);
  uint32_t old = state_.load();
  if (old == kDeviceClosed) {
    log.verbosef("Interface closed, ignored requested state %s", deviceStateName(want));
    return {};
  }
  if (want == old) return {};
  Error err;
  if (want == kDeviceUp) {
    // The state is set before upLocked because bindUpdate opens sockets only when isUp(). If
    // upLocked fails, the state reverts and downLocked undoes what was opened.
    state_.store(kDeviceUp);
    err = upLocked();
    if (err) {
      state_.store(kDeviceDown);
      (void)downLocked();
    }
  } else {
    state_.store(kDeviceDown);
    err = downLocked();
  }
  log.verbosef("Interface state was %s, requested %s, now %s", deviceStateName(old),
               deviceStateName(want), deviceStateName(state_.load()));
  return err;
}

Error Device::upLocked() {
  if (Error err = bindUpdate()) {
    log.errorf("Unable to update bind: %v", err);
    return err;
  }
  // The configuration lock keeps the set of peers still; the peer lock itself is not held
  // while peers start and send, since sending takes the identity lock.
  std::unique_lock ipc(ipcMutex_);
  for (auto& peer : peerSnapshot()) {
    peer->start();
    // A keepalive goes out at start only to peers with a non-zero persistent keepalive interval.
    if (!peer->persistentKeepaliveInterval.load().isZero()) peer->sendKeepalive();
  }
  return {};
}

Error Device::downLocked() {
  Error err = bindClose();
  if (err) log.errorf("Bind close failed: %v", err);
  // Stopping waits for the peer's running timer expiries, which may wait for the identity or
  // socket locks; so no peer is stopped while the peer lock is held.
  for (auto& peer : peerSnapshot()) peer->stop();
  return err;
}

void Device::close() {
  std::lock_guard lk(stateGroup_.mu);
  std::unique_lock ipc(ipcMutex_);
  // Closing happens once. The closed state is stored first, so later up/down requests are ignored.
  // Then the TUN device, the bind and the peers stop, the queues are released so workers can exit,
  // and closed_ lets the destructor proceed.
  if (state_.load() == kDeviceClosed) return;
  state_.store(kDeviceClosed);
  log.verbosef("Device closing");
  tun_->close();
  (void)downLocked();
  removeAllPeers();
  queue.encryption.release();
  queue.decryption.release();
  queue.handshake.release();
  stateGroup_.stopping.wait();
  limiter_.close();
  log.verbosef("Device closed");
  closed_.close();
}

Error Device::bindClose() {
  std::unique_lock lk(net_.mu);
  Error err;
  if (net_.bind) err = net_.bind->close();
  // Waits for every receiver to finish before joining, while net_.mu is held exclusively.
  net_.stopping.wait();
  for (auto& t : net_.receivers) t.join();
  net_.receivers.clear();
  return err;
}

// Copies the shared_ptrs so callers can act on peers without holding peers_.mu.
std::vector<std::shared_ptr<Peer>> Device::peerSnapshot() {
  std::shared_lock pl(peers_.mu);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers_.keyMap.size());
  for (auto& [_, p] : peers_.keyMap) all.push_back(p);
  return all;
}

Error Device::bindUpdate() {
  // The peers are collected before the sockets are locked: a timer that sends holds its
  // running lock while it waits for the sockets, and stopping peers under the peer lock waits
  // for that timer, so the peer lock must never be taken while the sockets are locked.
  auto peers = peerSnapshot();
  std::unique_lock lk(net_.mu);
  if (net_.bind) {
    if (Error err = net_.bind->close()) return err;
  }
  net_.stopping.wait();
  for (auto& t : net_.receivers) t.join();
  net_.receivers.clear();
  // Old sockets are always closed. New ones open only when the device is up and has a bind.
  if (!isUp() || !net_.bind) return {};

  auto opened = net_.bind->open(net_.port);
  if (!opened.ok()) {
    // After a failed open, the stored port resets to 0, so the next bindUpdate opens with port 0.
    net_.port = 0;
    return opened.error();
  }
  // The bind's actual port is stored; when 0 was requested, this is the port the bind picked.
  net_.port = opened->port;
  if (net_.fwmark != 0) {
    if (Error err = net_.bind->setMark(net_.fwmark)) return err;
  }
  // The sockets changed, so each peer's cached source address is marked for clearing.
  for (auto& peer : peers) peer->markEndpointSrcForClearing();
  int batch = net_.bind->batchSize();
  for (auto& fn : opened->fns) {
    // Each receiver counts as a user of the decryption and handshake queues and of net_.stopping,
    // which bindClose waits on.
    net_.stopping.add(1);
    queue.decryption.addUsers(1);
    queue.handshake.addUsers(1);
    net_.receivers.emplace_back([this, batch, fn] { routineReceiveIncoming(batch, fn); });
  }
  log.verbosef("UDP bind has been updated");
  return {};
}

Error Device::bindSetMark(uint32_t mark) {
  auto peers = peerSnapshot();
  std::unique_lock lk(net_.mu);
  if (mark == net_.fwmark) return {};
  net_.fwmark = mark;
  // When the device is down, the mark is only stored; bindUpdate applies it after the next open.
  if (isUp() && net_.bind) {
    if (Error err = net_.bind->setMark(mark)) return err;
  }
  for (auto& peer : peers) peer->markEndpointSrcForClearing();
  return {};
}

conn::Bind* Device::bind() {
  std::shared_lock lk(net_.mu);
  return net_.bind.get();
}

// Load is judged from the handshake queue's length at the current time.
bool Device::isUnderLoad() { return load_.isUnderLoad(queue.handshake.ch.size(), clock().now()); }

// An unchanged key returns early. A peer whose public key equals the new own public key is
// removed. Every other peer gets its static-static secret recomputed and its current keypairs
// expired, and removed peers are stopped only after both locks are released.
void Device::setPrivateKey(const NoisePrivateKey& sk) {
  std::unique_lock id(staticIdentity_.mutex);
  if (sk.equals(staticIdentity_.privateKey)) return;
  std::unique_lock pl(peers_.mu);
  NoisePublicKey pk = publicKeyOf(sk);
  std::vector<std::shared_ptr<Peer>> keep;
  std::vector<std::shared_ptr<Peer>> remove;
  for (auto& [_, peer] : peers_.keyMap) {
    std::shared_lock hs(peer->handshake().mutex);
    if (peer->handshake().remoteStatic.equals(pk))
      remove.push_back(peer);
    else
      keep.push_back(peer);
  }
  for (auto& peer : remove) unlinkPeerLocked(peer);
  staticIdentity_.privateKey = sk;
  staticIdentity_.publicKey = pk;
  cookieChecker_.init(pk);
  for (auto& peer : keep) {
    std::unique_lock hs(peer->handshake().mutex);
    auto ss = sharedSecret(sk, peer->handshake().remoteStatic);
    // A zero result is kept: handshakes with that peer then fail as they should.
    peer->handshake().precomputedStaticStatic =
        ss.ok() ? ss.value() : std::array<uint8_t, kKeySize>{};
  }
  for (auto& peer : keep) peer->expireCurrentKeypairs();
  pl.unlock();
  id.unlock();
  for (auto& peer : remove) peer->stop();
}

Result<std::shared_ptr<Peer>> Device::newPeer(const NoisePublicKey& pk) {
  if (isClosed()) return Error("device closed");
  std::shared_lock id(staticIdentity_.mutex);
  std::unique_lock pl(peers_.mu);
  // The peer limit is checked first. A duplicate key makes the call fail, and the newly built peer
  // is discarded.
  if (peers_.keyMap.size() >= kMaxPeers) return Error("too many peers");
  auto peer = std::make_shared<Peer>(*this, pk);
  if (peers_.keyMap.count(pk.bytes)) return Error("adding existing peer");
  {
    std::unique_lock hs(peer->handshake().mutex);
    auto ss = sharedSecret(staticIdentity_.privateKey, pk);
    peer->handshake().precomputedStaticStatic =
        ss.ok() ? ss.value() : std::array<uint8_t, kKeySize>{};
    peer->handshake().remoteStatic = pk;
  }
  peers_.keyMap.emplace(pk.bytes, peer);
  return peer;
}

std::shared_ptr<Peer> Device::lookupPeerTyped(const NoisePublicKey& pk) {
  std::shared_lock pl(peers_.mu);
  auto it = peers_.keyMap.find(pk.bytes);
  return it == peers_.keyMap.end() ? nullptr : it->second;
}

std::shared_ptr<HandshakePeer> Device::lookupPeer(const NoisePublicKey& pk) {
  return lookupPeerTyped(pk);
}

// Removal is split in two: the peer leaves the table and the allowed IPs under the peer lock,
// and is stopped after that lock is released (see downLocked).
void Device::unlinkPeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedips_.removeByPeer(peer.get());
  peers_.keyMap.erase(peer->publicKey().bytes);
}

void Device::removePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock pl(peers_.mu);
    auto it = peers_.keyMap.find(pk.bytes);
    if (it == peers_.keyMap.end()) return;
    peer = it->second;
    unlinkPeerLocked(peer);
  }
  peer->stop();
}

void Device::removeAllPeers() {
  // All peers are collected before unlinking, because unlinkPeerLocked erases from keyMap and
  // would invalidate the loop's iterators.
  std::vector<std::shared_ptr<Peer>> all;
  {
    std::unique_lock pl(peers_.mu);
    for (auto& [_, p] : peers_.keyMap) all.push_back(p);
    for (auto& p : all) unlinkPeerLocked(p);
    peers_.keyMap.clear();
  }
  for (auto& p : all) p->stop();
}

void Device::sendKeepalivesToPeersWithCurrentKeypair() {
  if (!isUp()) return;
  std::shared_lock pl(peers_.mu);
  for (auto& [_, peer] : peers_.keyMap) {
    auto kp = peer->keypairs().currentKeypair();
    // Only peers whose current keypair is younger than rejectAfterTime get a keepalive.
    if (kp && clock().now() - kp->created < rejectAfterTime()) peer->sendKeepalive();
  }
}

OutboundElement* Device::newOutboundElement() {
  OutboundElement* e = pool.outboundElements.get();
  e->buffer = pool.messageBuffers.get();
  e->nonce = 0;
  // Each element takes the transport padding in effect when it is created.
  e->padding = obf_.paddings.transport.load();
  e->isKeepalive = false;
  return e;
}

// Resetting keypair and peer means a pooled element holds no references while idle.
void Device::putOutboundElement(OutboundElement* e) {
  pool.messageBuffers.put(e->buffer);
  e->buffer = nullptr;
  e->packetOffset = e->packetLen = 0;
  e->keypair.reset();
  e->peer.reset();
  pool.outboundElements.put(e);
}

void Device::putInboundElement(InboundElement* e) {
  pool.messageBuffers.put(e->buffer);
  e->buffer = nullptr;
  e->packetOffset = e->packetLen = 0;
  e->failed = false;
  e->keypair.reset();
  e->endpoint.reset();
  pool.inboundElements.put(e);
}

// Each element goes back to its pools before the emptied container is pooled.
void Device::putOutboundContainer(OutboundContainer* c) {
  for (auto* e : c->elems) putOutboundElement(e);
  c->elems.clear();
  pool.outboundContainers.put(c);
}

void Device::putInboundContainer(InboundContainer* c) {
  for (auto* e : c->elems) putInboundElement(e);
  c->elems.clear();
  pool.inboundContainers.put(c);
}

namespace {
std::chrono::nanoseconds secs(uint64_t s) { return std::chrono::seconds(s); }
}  // namespace

std::chrono::nanoseconds Device::keyRefreshTimeoutSending() const {
  // Each timing value treats a zero range as "use the default", and pickOne draws one value from
  // the configured range on each call.
  auto r = timings.rekeyAfterTimeSec.load();
  return r.isZero() ? secs(120) : secs(r.pickOne());
}

std::chrono::nanoseconds Device::keyRefreshTimeoutReceiving() const {
  auto reject = timings.rejectAfterTimeSec.load();
  auto keep = timings.keepaliveTimeoutSec.load();
  auto rekey = timings.rekeyTimeoutSec.load();
  // With defaults, 180 − 10 − 5 = 165 s. A negative result is clamped to 0.
  int64_t v = static_cast<int64_t>(reject.isZero() ? 180 : reject.pickOne()) -
              static_cast<int64_t>(keep.isZero() ? 10 : keep.lo()) -
              static_cast<int64_t>(rekey.isZero() ? 5 : rekey.lo());
  return secs(v < 0 ? 0 : static_cast<uint64_t>(v));
}

std::chrono::nanoseconds Device::retransmitHandshakeTimeout() const {
  auto r = timings.rekeyTimeoutSec.load();
  return r.isZero() ? secs(5) : secs(r.pickOne());
}

std::chrono::nanoseconds Device::sendKeepaliveTimeout() const {
  auto r = timings.keepaliveTimeoutSec.load();
  return r.isZero() ? secs(10) : secs(r.pickOne());
}

std::chrono::nanoseconds Device::newHandshakeTimeout() const {
  auto keep = timings.keepaliveTimeoutSec.load();
  // The upper keepalive bound plus one retransmit timeout; with defaults, 10 + 5 = 15 s.
  return secs(keep.isZero() ? 10 : keep.hi()) + retransmitHandshakeTimeout();
}

std::chrono::nanoseconds Device::rejectAfterTime() const {
  auto r = timings.rejectAfterTimeSec.load();
  return secs(r.isZero() ? 180 : r.hi());
}

uint32_t Device::pickMaxHandshakeAttempts() const {
  auto r = timings.maxHandshakeAttemps.load();
  return r.isZero() ? 18 : r.pickOne();
}

std::chrono::nanoseconds Device::rekeyTimeoutLo() const {
  auto r = timings.rekeyTimeoutSec.load();
  return secs(r.isZero() ? 5 : r.lo());
}

}  // namespace vx::engine
