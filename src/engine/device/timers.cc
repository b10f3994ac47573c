// The five per-peer timers: what arms and disarms them, and what happens when they expire.

#include "base/random.h"
#include "engine/device/device.h"

namespace vx::engine {
namespace {

// 0 to 333 ms in whole milliseconds.
std::chrono::nanoseconds jitter() { return std::chrono::milliseconds(fastRandomBelow(334)); }

int64_t wholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

// Timers are armed and disarmed only while both the peer is running and the device is up.
bool Peer::timersActive() const { return isRunning_.load() && device_.isUp(); }

// Armed only if not already pending, so the deadline counts from the first data sent after the
// last authenticated receive rather than being pushed back.
void Peer::timersDataSent() {
  if (timersActive() && !newHandshake.isPending())
    newHandshake.mod(device_.newHandshakeTimeout() + jitter());
}

// A second data arrival while a keepalive is pending sets a flag instead of moving the deadline.
void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!sendKeepaliveTimer.isPending())
    sendKeepaliveTimer.mod(device_.sendKeepaliveTimeout());
  else
    timers.needAnotherKeepalive.store(true);
}

void Peer::timersAnyAuthenticatedPacketSent() {
  if (timersActive()) sendKeepaliveTimer.del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) newHandshake.del();
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) retransmitHandshake.mod(device_.retransmitHandshakeTimeout() + jitter());
}

// The attempt counters and the last-minute flag are reset even when timers are inactive.
void Peer::timersHandshakeComplete() {
  if (timersActive()) retransmitHandshake.del();
  timers.handshakeAttempts.store(0);
  timers.maxHandshakeAttempts.store(device_.pickMaxHandshakeAttempts());
  timers.sentLastMinuteHandshake.store(false);
  lastHandshakeNano.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(device_.clock().now().time_since_epoch())
          .count());
}

void Peer::timersSessionDerived() {
  // Keys that get no replacement within three times `rejectAfterTime` are wiped.
  if (timersActive()) zeroKeyMaterial.mod(device_.rejectAfterTime() * 3);
}

// Re-armed on every authenticated packet, with a whole-second interval picked from the configured
// range.
void Peer::timersAnyAuthenticatedPacketTraversal() {
  auto interval = persistentKeepaliveInterval.load();
  if (!interval.isZero() && timersActive())
    persistentKeepalive.mod(std::chrono::seconds(interval.pickOne()));
}

void Peer::timersStart() {
  timers.handshakeAttempts.store(0);
  timers.maxHandshakeAttempts.store(device_.pickMaxHandshakeAttempts());
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
}

// `delSync` waits out any expiry already running, so no callback runs after this returns.
void Peer::timersStop() {
  retransmitHandshake.delSync();
  sendKeepaliveTimer.delSync();
  newHandshake.delSync();
  zeroKeyMaterial.delSync();
  persistentKeepalive.delSync();
}

void Peer::expiredRetransmitHandshake(std::chrono::nanoseconds d) {
  // The log reports `maxHandshakeAttempts + 2` as the attempt total. Giving up flushes staged
  // packets and schedules key wiping if it is not already pending.
  if (timers.handshakeAttempts.load() > timers.maxHandshakeAttempts.load()) {
    device_.log.verbosef("%s - Handshake did not complete after %d attempts, giving up", text_,
                         timers.maxHandshakeAttempts.load() + 2);
    if (timersActive()) sendKeepaliveTimer.del();
    flushStagedPackets();
    if (timersActive() && !zeroKeyMaterial.isPending())
      zeroKeyMaterial.mod(device_.rejectAfterTime() * 3);
    return;
  }
  // The retry number logged is the incremented count plus one, which counts the first initiation.
  uint32_t attempts = timers.handshakeAttempts.fetch_add(1) + 1;
  device_.log.verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", text_,
                       wholeSeconds(d), attempts + 1);
  markEndpointSrcForClearing();
  (void)sendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive(std::chrono::nanoseconds) {
  sendKeepalive();
  // Consumes the flag set by `timersDataReceived` and re-arms once for the data that arrived while
  // the keepalive was pending.
  if (timers.needAnotherKeepalive.exchange(false) && timersActive())
    sendKeepaliveTimer.mod(device_.sendKeepaliveTimeout());
}

void Peer::expiredNewHandshake(std::chrono::nanoseconds d) {
  device_.log.verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds",
                       text_, wholeSeconds(d));
  markEndpointSrcForClearing();
  (void)sendHandshakeInitiation(false);
}

void Peer::expiredZeroKeyMaterial(std::chrono::nanoseconds d) {
  device_.log.verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds",
                       text_, wholeSeconds(d));
  zeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive(std::chrono::nanoseconds) {
  // A zero interval, set after the timer was armed, suppresses the keepalive.
  if (!persistentKeepaliveInterval.load().isZero()) sendKeepalive();
}

}  // namespace vx::engine
