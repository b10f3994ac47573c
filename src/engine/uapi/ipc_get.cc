// The get operation: the device's whole configuration and per-peer counters as key=value lines.

#include "base/format.h"
#include "engine/device/device.h"
#include "engine/uapi/values.h"

namespace vx::engine {

// Takes ipcMutex_ shared, so gets can run together but never alongside a set, which takes it
// exclusively.
Result<std::string> Device::ipcGet() {
  std::shared_lock ipc(ipcMutex_);
  std::string out;
  auto line = [&](std::string s) {
    out += s;
    out += '\n';
  };
  // Zero ranges and numbers produce no line at all, whereas random_trailers and disable_cookies
  // below are always written as 0 or 1.
  auto range = [&](const char* key, UintRange r) {
    if (!r.isZero()) line(std::string(key) + "=" + r.toString());
  };
  auto number = [&](const char* key, uint64_t v) {
    if (v != 0) line(std::string(key) + "=" + std::to_string(v));
  };
  uint16_t port;
  uint32_t fwmark;
  {
    // Read apart from the peers: the socket lock is never held while the peer lock is taken
    // (a sending timer waits for the sockets while stopping peers waits for that timer).
    std::shared_lock net(net_.mu);
    port = net_.port;
    fwmark = net_.fwmark;
  }
  {
    // The identity lock is taken before the peer map lock, and both stay held for the whole walk,
    // so keys and peers come from one view.
    std::shared_lock id(staticIdentity_.mutex);
    std::shared_lock pl(peers_.mu);

    if (!staticIdentity_.privateKey.isZero())
      line("private_key=" + staticIdentity_.privateKey.hex());
    number("listen_port", port);
    number("fwmark", fwmark);
    number("jc", obf_.junk.count.load());
    number("jmin", obf_.junk.min.load());
    number("jmax", obf_.junk.max.load());
    number("s1", obf_.paddings.init.load());
    number("s2", obf_.paddings.response.load());
    number("s3", obf_.paddings.cookie.load());
    number("s4", obf_.paddings.transport.load());
    range("h1", obf_.headers.init.load());
    range("h2", obf_.headers.response.load());
    range("h3", obf_.headers.cookie.load());
    range("h4", obf_.headers.transport.load());
    for (size_t i = 0; i < kSignatureSlots; ++i) {
      // Slots are printed 1-based: slot 0 becomes i1.
      if (auto chain = obf_.ipackets.get(i)) line(sprintf("i%d=%s", i + 1, chain->spec()));
    }
    HeaderKey hp = obf_.headerProtection.key();
    // A key equal to the default HeaderKey is left out.
    if (hp != HeaderKey{}) line("header_protection_key=" + hexEncode(hp));
    range("content_padding_addition", obf_.contentPaddingAddition.load());
    range("rekey_after_time", timings.rekeyAfterTimeSec.load());
    range("rekey_timeout", timings.rekeyTimeoutSec.load());
    range("reject_after_time", timings.rejectAfterTimeSec.load());
    range("keepalive_timeout", timings.keepaliveTimeoutSec.load());
    range("max_handshake_attempts", timings.maxHandshakeAttemps.load());
    line(sprintf("random_trailers=%d", obf_.randomTrailers.load() ? 1 : 0));
    line(sprintf("disable_cookies=%d", obf_.disableCookies.load() ? 1 : 0));

    for (auto& [_, peer] : peers_.keyMap) {
      {
        // Held only while the keys are read. The preshared key is printed even when zero, unlike
        // the device values above.
        std::shared_lock hs(peer->handshake().mutex);
        line("public_key=" + peer->handshake().remoteStatic.hex());
        line("preshared_key=" + peer->handshake().presharedKey.hex());
      }
      line("protocol_version=1");
      if (auto ep = peer->endpoint()) line("endpoint=" + ep->dstToString());
      // Split into whole seconds and remainder, e.g. 1700000000123456789 gives 1700000000 and
      // 123456789.
      int64_t nano = peer->lastHandshakeNano.load();
      line(sprintf("last_handshake_time_sec=%d", nano / 1000000000));
      line(sprintf("last_handshake_time_nsec=%d", nano % 1000000000));
      line(sprintf("tx_bytes=%d", peer->txBytes.load()));
      line(sprintf("rx_bytes=%d", peer->rxBytes.load()));
      range("persistent_keepalive_interval", peer->persistentKeepaliveInterval.load());
      // Each allowed prefix of this peer becomes its own allowed_ip line.
      allowedips_.entriesForPeer(peer.get(), [&](const IpPrefix& p) {
        line("allowed_ip=" + uapi::prefixText(p));
        return true;
      });
    }
  }
  return out;
}

}  // namespace vx::engine
