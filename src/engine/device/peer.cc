/*
 * Implements the peer's lifecycle, its endpoint handling and its sending. start adds a user to the
 * device's encryption queue and spawns the sequential sender and receiver threads. stop undoes
 * this: it pushes null end markers onto the peer's queues, joins the threads, releases the
 * encryption user and drains what is left. A queued container is returned to the device pools only
 * after its gate can be locked, which waits out any crypto worker still holding it. endpointMu_
 * guards the endpoint and its flags, and sendBuffers reads them while holding the device's net
 * lock shared.
 */
#include "engine/device/peer.h"

#include "base/encoding.h"
#include "engine/device/device.h"

namespace vx::engine {

std::string peerText(const NoisePublicKey& key) {
  std::string b64 = base64Encode(key.bytes);
  // A 32-byte key encodes to 44 base64 characters, the last one '='. The text shows characters 0–3
  // and 39–42: the first four and the last four before the padding.
  return "peer(" + b64.substr(0, 4) + "\u2026" + b64.substr(39, 4) + ")";
}

Peer::Peer(Device& device, const NoisePublicKey& publicKey)
    : device_(device), publicKey_(publicKey), text_(peerText(publicKey)) {
  cookieGenerator.init(publicKey);
}

Peer::~Peer() {
  // The peer's queues drain themselves back to the device's pools.
  drainQueues();
  while (auto c = queue.staged.tryRecv()) device_.putOutboundContainer(*c);
  joinTasks();
}

void Peer::joinTasks() {
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
}

void Peer::drainQueues() {
  // A container may still be with a crypto worker: its gate opens when the worker is done.
  while (auto c = queue.inbound.tryRecv()) {
    // A null entry is an end marker pushed by stop and holds nothing to return.
    if (!*c) continue;
    (*c)->gate.lock();
    (*c)->gate.unlock();
    device_.putInboundContainer(*c);
  }
  while (auto c = queue.outbound.tryRecv()) {
    if (!*c) continue;
    (*c)->gate.lock();
    (*c)->gate.unlock();
    device_.putOutboundContainer(*c);
  }
}

void Peer::start() {
  if (device_.isClosed()) return;
  std::lock_guard lk(stateMu_);
  if (isRunning_.load()) return;
  device_.log.verbosef("%v - Starting", text_);
  joinTasks();
  {
    std::unique_lock hs(handshake_.mutex);
    // Backdated by the pacing interval plus one second, so the first initiation is not paced out.
    // With a 5 s interval, the stamp is now−6 s, and the 6 s gap passes the 5 s check.
    handshake_.lastSentHandshake =
        device_.clock().now() - std::chrono::duration_cast<WallTime::duration>(
                                    device_.rekeyTimeoutLo() + std::chrono::seconds(1));
  }
  device_.queue.encryption.addUsers(1);
  timersStart();
  drainQueues();
  sender_ = std::thread([this] { routineSequentialSender(); });
  receiver_ = std::thread([this] { routineSequentialReceiver(); });
  // Set only after both threads exist, so a concurrent start or stop sees a fully started peer.
  isRunning_.store(true);
}

void Peer::stop() {
  std::lock_guard lk(stateMu_);
  // The exchange makes a second stop a no-op.
  if (!isRunning_.exchange(false)) return;
  device_.log.verbosef("%v - Stopping", text_);
  timersStop();
  queue.inbound.send(nullptr);
  queue.outbound.send(nullptr);
  joinTasks();
  device_.queue.encryption.release();
  // Containers queued after the end marker hold references to this peer; return them now.
  drainQueues();
  zeroAndFlushAll();
}

// Removes every keypair and any handshake in progress from the device index table before dropping
// them, then flushes the staged packets.
void Peer::zeroAndFlushAll() {
  {
    std::unique_lock kp(keypairs_.mutex);
    deleteKeypair(device_.indexTable(), keypairs_.previous);
    deleteKeypair(device_.indexTable(), keypairs_.current);
    deleteKeypair(device_.indexTable(), keypairs_.next);
    keypairs_.previous.reset();
    keypairs_.current.reset();
    keypairs_.setNextLocked(nullptr);
  }
  {
    std::unique_lock hs(handshake_.mutex);
    handshake_.clearLocked(device_.indexTable());
  }
  flushStagedPackets();
}

void Peer::expireCurrentKeypairs() {
  {
    std::unique_lock hs(handshake_.mutex);
    handshake_.clearLocked(device_.indexTable());
    // Clearing the handshake and backdating the stamp let a new initiation go out at once, while
    // the current and next keypairs stay in place with their send nonce moved to
    // kRejectAfterMessages.
    handshake_.lastSentHandshake =
        device_.clock().now() - std::chrono::duration_cast<WallTime::duration>(
                                    device_.rekeyTimeoutLo() + std::chrono::seconds(1));
  }
  std::unique_lock kp(keypairs_.mutex);
  if (keypairs_.current) keypairs_.current->sendNonce.store(kRejectAfterMessages);
  if (keypairs_.next) keypairs_.next->sendNonce.store(kRejectAfterMessages);
}

void Peer::setEndpointFromPacket(const conn::EndpointPtr& endpoint) {
  std::lock_guard lk(endpointMu_);
  if (disableRoaming_) return;
  // The UDP window is reset only when the destination changes, so packets from a known address
  // keep their state.
  if (!endpoint_ || !endpoint_->sameDestination(*endpoint)) udpWindow.reset();
  // An endpoint taken from a received packet cancels any pending source clear.
  clearSrcOnTx_ = false;
  endpoint_ = endpoint;
}

void Peer::markEndpointSrcForClearing() {
  std::lock_guard lk(endpointMu_);
  if (endpoint_) clearSrcOnTx_ = true;
}

void Peer::setEndpoint(conn::EndpointPtr endpoint) {
  std::lock_guard lk(endpointMu_);
  endpoint_ = std::move(endpoint);
}

conn::EndpointPtr Peer::endpoint() {
  std::lock_guard lk(endpointMu_);
  return endpoint_;
}

bool Peer::disableRoaming() {
  std::lock_guard lk(endpointMu_);
  return disableRoaming_;
}

void Peer::setDisableRoaming(bool v) {
  std::lock_guard lk(endpointMu_);
  disableRoaming_ = v;
}

Error Peer::sendBuffers(std::span<const std::span<const unsigned char>> buffers) {
  std::shared_lock net(device_.net_.mu);
  if (device_.isClosed()) return {};
  conn::EndpointPtr ep;
  {
    std::lock_guard lk(endpointMu_);
    if (!endpoint_) return Error("no known endpoint for peer");
    // The clear asked for by markEndpointSrcForClearing is applied on the next send and then
    // forgotten.
    if (clearSrcOnTx_) {
      endpoint_->clearSrc();
      clearSrcOnTx_ = false;
    }
    ep = endpoint_;
  }
  if (!device_.net_.bind) return conn::errNetClosed();
  Error err = device_.net_.bind->send(buffers, *ep);
  // Bytes are counted only on success and cover every buffer in the batch, including signature and
  // junk datagrams.
  if (!err) {
    uint64_t total = 0;
    for (auto& b : buffers) total += b.size();
    txBytes.fetch_add(total);
  }
  return err;
}

}  // namespace vx::engine
