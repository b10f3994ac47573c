// The set operation of the configuration protocol: lines of key=value applied one by one, with
// the header ranges, prefix paddings and header protection key collected and applied together.

#include "base/encoding.h"
#include "base/format.h"
#include "engine/device/device.h"
#include "engine/uapi/values.h"
#include "engine/wire/signature_chain.h"

namespace vx::engine {

// Codes handed to ipcError with the message: bad values, unparsable lines, input read failure, and
// bind failures from listen_port or fwmark.
constexpr int64_t kIpcErrorInvalid = -22;
constexpr int64_t kIpcErrorProtocol = -71;
constexpr int64_t kIpcErrorIO = -5;
constexpr int64_t kIpcErrorPortInUse = -98;
// The limit includes the newline: a 65535-character line plus '\n' consumes exactly 65536 and
// passes, one character more stops parsing.
constexpr size_t kMaxLine = 65536;

class IpcSession {
 public:
  // Pending values start as the device's current ones, so merge() rewrites keys absent from the
  // input with what they already held.
  explicit IpcSession(Device& d) : d_(d) {
    auto& h = d.obf_.headers;
    pending_.h = {h.init.load(), h.response.load(), h.cookie.load(), h.transport.load()};
    auto& s = d.obf_.paddings;
    pending_.s = {s.init.load(), s.response.load(), s.cookie.load(), s.transport.load()};
    pending_.hpKey = d.obf_.headerProtection.key();
  }

  Error run(std::string_view text);

 private:
  // State for the peer opened by the latest public_key line; it lives until the next public_key
  // line, a blank line or the end of input.
  struct PeerSection {
    std::shared_ptr<Peer> peer;
    std::string text;
    // Set only when openPeer had to create the peer; update_only and endSection's roaming setup
    // depend on it.
    bool created = false;
    bool dummy = false;  // lines are checked but change nothing
    // True only when this section moved the keepalive interval from zero to non-zero.
    bool pkaOn = false;
  };

  Error deviceLine(std::string_view key, std::string_view value);
  Error peerLine(std::string_view key, std::string_view value);
  Error openPeer(std::string_view value);
  Error merge();
  void endSection();

  Device& d_;
  // h1-h4, s1-s4 and header_protection_key wait here for merge(), because their rules (no
  // overlapping ranges, minimum paddings under protection) involve several keys at once.
  struct {
    std::array<UintRange, 4> h;
    std::array<uint32_t, 4> s;
    HeaderKey hpKey;
  } pending_;
  // Set at the first public_key and never cleared, so after any peer every key goes to peerLine
  // and device keys are rejected there.
  bool inPeers_ = false;
  std::optional<PeerSection> peer_;
};

namespace {

Error invalid(const Error& e) { return ipcError(kIpcErrorInvalid, e); }

template <class... Args>
Error invalidf(std::string_view format, const Args&... args) {
  return invalid(errorf(format, args...));
}

}  // namespace

// Handlers write to the device as each line arrives, except for pending_, so lines before a
// failing one stay applied.
Error IpcSession::run(std::string_view text) {
  bool readFailed = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t consumed = nl == std::string_view::npos ? text.size() : nl + 1;
    // An overlong line is not fatal at once: earlier lines are still merged and the open section
    // finished before the I/O error is returned.
    if (consumed > kMaxLine) {
      readFailed = true;
      break;
    }
    text.remove_prefix(consumed);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends the transaction; text after it is ignored.
    if (line.empty()) {
      if (Error err = merge()) return err;
      endSection();
      return {};
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return ipcError(kIpcErrorProtocol, errorf("failed to parse line %q", line));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    Error err;
    // Finishing the previous section first means its peer is started before the next one is looked
    // up or created.
    if (key == "public_key") {
      endSection();
      inPeers_ = true;
      err = openPeer(value);
    } else if (!inPeers_) {
      err = deviceLine(key, value);
    } else {
      err = peerLine(key, value);
    }
    if (err) return err;
  }
  // Reached at the end of input or after an overlong line; it ends things exactly as a blank line
  // does.
  if (Error err = merge()) return err;
  endSection();
  if (readFailed)
    return ipcError(kIpcErrorIO, errorf("failed to read input: %w", Error("line too long")));
  return {};
}

Error IpcSession::deviceLine(std::string_view key, std::string_view value) {
  auto& obf = d_.obf_;
  // Each helper leaves the field untouched when parsing fails, and logs only after a successful
  // parse.
  auto setU32 = [&](std::atomic<uint32_t>& field, const char* what, const char* logLine) -> Error {
    auto v = uapi::parseUint(value, 32);
    if (!v.ok()) return invalidf("failed to parse %s: %w", what, v.error());
    d_.log.verbosef("%s", logLine);
    field.store(static_cast<uint32_t>(v.value()));
    return {};
  };
  auto setRange = [&](AtomicUintRange& field, const char* what, const char* logLine) -> Error {
    auto r = UintRange::fromString(value);
    if (!r.ok()) return invalidf("failed to parse %s: %w", what, r.error());
    d_.log.verbosef("%s", logLine);
    field.store(r.value());
    return {};
  };
  auto setBool = [&](std::atomic<bool>& field, const char* what, const char* logLine) -> Error {
    auto b = uapi::parseBool(value);
    if (!b.ok()) return invalidf("failed to parse %s: %w", what, b.error());
    d_.log.verbosef("%s", logLine);
    field.store(b.value());
    return {};
  };

  if (key == "private_key") {
    auto sk = privateKeyFromMaybeZeroHex(value);
    if (!sk.ok()) return invalidf("failed to set private_key: %w", sk.error());
    d_.log.verbosef("UAPI: Updating private key");
    d_.setPrivateKey(sk.value());
    return {};
  }
  if (key == "listen_port") {
    auto port = uapi::parseUint(value, 16);
    if (!port.ok()) return invalidf("failed to parse listen_port: %w", port.error());
    d_.log.verbosef("UAPI: Updating listen port");
    {
      // Written under the socket lock, which is released before bindUpdate() is called.
      std::unique_lock lk(d_.net_.mu);
      d_.net_.port = static_cast<uint16_t>(port.value());
    }
    if (Error err = d_.bindUpdate())
      return ipcError(kIpcErrorPortInUse, errorf("failed to set listen_port: %w", err));
    return {};
  }
  if (key == "fwmark") {
    auto mark = uapi::parseUint(value, 32);
    if (!mark.ok()) return invalidf("invalid fwmark: %w", mark.error());
    d_.log.verbosef("UAPI: Updating fwmark");
    if (Error err = d_.bindSetMark(static_cast<uint32_t>(mark.value())))
      return ipcError(kIpcErrorPortInUse, errorf("failed to update fwmark: %w", err));
    return {};
  }
  if (key == "replace_peers") {
    // Only the literal true is accepted, not 1 or other boolean spellings.
    if (value != "true") return invalidf("failed to set replace_peers, invalid value: %v", value);
    d_.log.verbosef("UAPI: Removing all peers");
    d_.removeAllPeers();
    return {};
  }
  if (key == "jc") return setU32(obf.junk.count, "jc", "UAPI: Updating junk count");
  if (key == "jmin") return setU32(obf.junk.min, "jmin", "UAPI: Updating junk min");
  if (key == "jmax") return setU32(obf.junk.max, "jmax", "UAPI: Updating junk max");
  // Matches exactly s1-s4 and h1-h4; the digit gives the index, so h3 fills pending_.h[2]. s
  // values must fit in 16 bits, so 65536 is rejected.
  if (key.size() == 2 && (key[0] == 's' || key[0] == 'h') && key[1] >= '1' && key[1] <= '4') {
    size_t i = static_cast<size_t>(key[1] - '1');
    if (key[0] == 's') {
      auto v = uapi::parseUint(value, 16);
      if (!v.ok()) return invalidf("failed to parse %s: %w", key, v.error());
      pending_.s[i] = static_cast<uint32_t>(v.value());
    } else {
      auto r = UintRange::fromString(value);
      if (!r.ok()) return invalidf("failed to parse H%d: %w", i + 1, r.error());
      pending_.h[i] = r.value();
    }
    return {};
  }
  // i1-i5 are installed in slots 0-4 at once, not through merge().
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    size_t slot = static_cast<size_t>(key[1] - '1');
    auto chain = newObfChain(value);
    if (!chain.ok()) return invalidf("failed to parse I%d: %w", slot + 1, chain.error());
    obf.ipackets.set(slot, chain.value());
    return {};
  }
  if (key == "header_protection_key") {
    // Parsed with the preshared-key hex format; held pending so merge() can check s1-s4 against
    // it.
    auto k = NoisePresharedKey::fromHex(value);
    if (!k.ok()) return invalidf("failed to set header_protection_key: %w", k.error());
    pending_.hpKey = k.value().bytes;
    return {};
  }
  if (key == "content_padding_addition")
    return setRange(obf.contentPaddingAddition, "content_padding_addition",
                    "UAPI: Updating content padding addition");
  if (key == "rekey_after_time")
    return setRange(d_.timings.rekeyAfterTimeSec, "rekey after time",
                    "UAPI: Updating rekey after time");
  if (key == "rekey_timeout")
    return setRange(d_.timings.rekeyTimeoutSec, "rekey timeout", "UAPI: Updating rekey timeout");
  if (key == "reject_after_time")
    return setRange(d_.timings.rejectAfterTimeSec, "reject after time",
                    "UAPI: Updating reject after time");
  if (key == "keepalive_timeout")
    return setRange(d_.timings.keepaliveTimeoutSec, "keepalive timeout",
                    "UAPI: Updating keepalive timeout");
  if (key == "max_handshake_attempts")
    return setRange(d_.timings.maxHandshakeAttemps, "max handshake attempts",
                    "UAPI: Updating max handshake attempts");
  if (key == "random_trailers")
    return setBool(obf.randomTrailers, "random trailers", "UAPI: Updating random trailers");
  if (key == "disable_cookies")
    return setBool(obf.disableCookies, "disable cookies", "UAPI: Updating disable cookies");
  return invalidf("invalid UAPI device key: %v", key);
}

// A key equal to the device's own public key gives a dummy section with no peer; otherwise an
// existing peer is reused, or a new one is created and marked created.
Error IpcSession::openPeer(std::string_view value) {
  auto pk = NoisePublicKey::fromHex(value);
  if (!pk.ok()) return invalidf("failed to get peer by public key: %w", pk.error());
  PeerSection s;
  s.text = peerText(pk.value());
  {
    std::shared_lock id(d_.staticIdentity_.mutex);
    s.dummy = d_.staticIdentity_.publicKey.equals(pk.value());
  }
  if (!s.dummy) {
    s.peer = d_.lookupPeerTyped(pk.value());
    if (!s.peer) {
      auto created = d_.newPeer(pk.value());
      if (!created.ok()) return invalidf("failed to create new peer: %w", created.error());
      s.peer = created.value();
      s.created = true;
      d_.log.verbosef("%v - UAPI: Created", s.text);
    }
  }
  peer_ = std::move(s);
  return {};
}

// Values are parsed and validated even in a dummy section, so a bad value still fails the set.
Error IpcSession::peerLine(std::string_view key, std::string_view value) {
  PeerSection& s = *peer_;
  // Restricts the section to existing peers: a peer this section just created is removed again and
  // the rest of the section turns dummy.
  if (key == "update_only") {
    if (value != "true") return invalidf("failed to set update only, invalid value: %v", value);
    if (s.created && !s.dummy) {
      d_.removePeer(s.peer->publicKey());
      s.peer.reset();
      s.dummy = true;
    }
    return {};
  }
  if (key == "remove") {
    if (value != "true") return invalidf("failed to set remove, invalid value: %v", value);
    if (!s.dummy) {
      d_.log.verbosef("%v - UAPI: Removing", s.text);
      d_.removePeer(s.peer->publicKey());
    }
    // From here on, lines in this section are only validated.
    s.peer.reset();
    s.dummy = true;
    return {};
  }
  if (key == "preshared_key") {
    d_.log.verbosef("%v - UAPI: Updating preshared key", s.text);
    auto psk = NoisePresharedKey::fromHex(value);
    if (!psk.ok()) return invalidf("failed to set preshared key: %w", psk.error());
    if (!s.dummy) {
      std::unique_lock hs(s.peer->handshake().mutex);
      s.peer->handshake().presharedKey = psk.value();
    }
    return {};
  }
  if (key == "endpoint") {
    d_.log.verbosef("%v - UAPI: Updating endpoint", s.text);
    conn::Bind* bind = d_.bind();
    // Without a bind there is no parser, and the line fails as invalid.
    auto ep = bind ? bind->parseEndpoint(value) : Result<conn::EndpointPtr>(Error("no bind"));
    if (!ep.ok()) return invalidf("failed to set endpoint %v: %w", value, ep.error());
    if (!s.dummy) s.peer->setEndpoint(ep.value());
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    d_.log.verbosef("%v - UAPI: Updating persistent keepalive interval", s.text);
    auto r = UintRange::fromString(value);
    if (!r.ok()) return invalidf("failed to set persistent keepalive interval: %w", r.error());
    if (!s.dummy) {
      // Old zero with new non-zero sets pkaOn; any other pair clears it, and a later line in the
      // same section recomputes it.
      UintRange old = s.peer->persistentKeepaliveInterval.swap(r.value());
      s.pkaOn = old.isZero() && !r.value().isZero();
    }
    return {};
  }
  if (key == "replace_allowed_ips") {
    d_.log.verbosef("%v - UAPI: Removing all allowedips", s.text);
    if (value != "true") return invalidf("failed to replace allowedips, invalid value: %v", value);
    if (!s.dummy) d_.allowedips().removeByPeer(s.peer.get());
    return {};
  }
  if (key == "allowed_ip") {
    bool remove = !value.empty() && value[0] == '-';
    if (remove) value.remove_prefix(1);
    d_.log.verbosef("%v - UAPI: %s allowedip", s.text, remove ? "Removing" : "Adding");
    auto prefix = uapi::parsePrefix(value);
    if (!prefix.ok()) return invalidf("failed to set allowed ip: %w", prefix.error());
    // Dummy sections return only after the prefix has been validated.
    if (s.dummy) return {};
    if (remove)
      d_.allowedips().remove(prefix.value(), s.peer.get());
    else
      d_.allowedips().insert(prefix.value(), s.peer.get());
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return invalidf("invalid protocol version: %v", value);
    return {};
  }
  return invalidf("invalid UAPI peer key: %v", key);
}

// Runs at most once per set call, at a blank line or at end of input.
Error IpcSession::merge() {
  auto& h = pending_.h;
  // All six pairs of the four header ranges are compared; any overlap rejects the merge.
  for (size_t a = 0; a < 4; ++a) {
    for (size_t b = a + 1; b < 4; ++b) {
      if (h[a].overlap(h[b]))
        return invalidf("failed to merge with device: %w", Error("headers must not overlap"));
    }
  }
  auto& headers = d_.obf_.headers;
  AtomicUintRange* dst[4] = {&headers.init, &headers.response, &headers.cookie, &headers.transport};
  for (size_t i = 0; i < 4; ++i) {
    d_.log.verbosef("UAPI: Updating h%d padding", i + 1);
    dst[i]->store(h[i]);
  }
  // A non-default key requires each of s1-s4 to be at least kMinPrefixWithHeaderProtection; with
  // the default key there is no minimum.
  bool hpOn = pending_.hpKey != HeaderKey{};
  if (hpOn) {
    for (size_t i = 0; i < 4; ++i) {
      if (pending_.s[i] < kMinPrefixWithHeaderProtection)
        return invalidf("failed to merge with device: %w",
                        errorf("S%d must be more then %d to use headerProtection", i + 1,
                               kMinPrefixWithHeaderProtection));
    }
  }
  auto& p = d_.obf_.paddings;
  std::atomic<uint32_t>* sdst[4] = {&p.init, &p.response, &p.cookie, &p.transport};
  for (size_t i = 0; i < 4; ++i) {
    d_.log.verbosef("UAPI: Updating s%d padding", i + 1);
    sdst[i]->store(pending_.s[i]);
  }
  d_.log.verbosef("UAPI: Updating header protection key");
  // The key is always stored, the default value included.
  d_.obf_.headerProtection.setKey(pending_.hpKey);
  return {};
}

// Dummy or removed sections need nothing more. A created peer gets roaming disabled when
// brokenRoaming is set and it already has an endpoint. On a running device the peer is started,
// sends a keepalive if pkaOn, then sends its staged packets.
void IpcSession::endSection() {
  if (!peer_) return;
  // peer_ is emptied before any return below, so the next section always starts fresh.
  PeerSection s = std::move(*peer_);
  peer_.reset();
  if (s.dummy || !s.peer) return;
  if (s.created) {
    std::shared_lock lk(d_.net_.mu);
    s.peer->setDisableRoaming(d_.net_.brokenRoaming && s.peer->endpoint() != nullptr);
  }
  if (d_.isUp()) {
    s.peer->start();
    if (s.pkaOn) s.peer->sendKeepalive();
    s.peer->sendStagedPackets();
  }
}

// The exclusive lock keeps sets from interleaving with each other or with gets for the whole
// session; any error is logged as well as returned.
Error Device::ipcSet(std::string_view text) {
  std::unique_lock lk(ipcMutex_);
  IpcSession session(*this);
  Error err = session.run(text);
  if (err) log.errorf("%v", err);
  return err;
}

}  // namespace vx::engine
