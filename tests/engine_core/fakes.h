/*
 * Minimal in-memory implementations of the handshake's device and peer interfaces, plus a random
 * source whose fast draws are scripted, so tests can build two devices that know each other and
 * drive the protocol core directly. FakeDevice makes a static keypair when constructed. addPeer
 * registers a FakePeer under the remote public key's hex, and lookupPeer resolves through that
 * same map. Time comes from a ManualClock that the test advances, and verbose log lines collect in
 * a vector for assertions.
 */
#pragma once
// In-memory stand-ins for the device and peer, just wide enough for the protocol core.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/noise/noise_protocol.h"
#include "engine/wire/random_source.h"

namespace vx::engine::testing {

// Secure bytes from the system; fast draws from a queue (then 0) so picks are pinned.
class PinnedRandom : public RandomSource {
 public:
  Error secureFill(std::span<uint8_t> out) override { return systemRandom().secureFill(out); }
  // Returns queued values in order, then 0 once the queue is empty, so a test pins a range pick by
  // pushing one value.
  uint32_t fast32() override {
    if (fast.empty()) return 0;
    uint32_t v = fast.front();
    fast.pop_front();
    return v;
  }
  std::deque<uint32_t> fast;
};

class FakePeer : public HandshakePeer {
 public:
  Handshake& handshake() override { return hs; }
  Keypairs& keypairs() override { return kps; }
  // Tests set running to false to have the device treat this peer as stopped.
  bool isRunning() const override { return running; }
  std::string text() const override { return name; }

  Handshake hs;
  Keypairs kps;
  bool running = true;
  std::string name = "peer(test)";
};

class FakeDevice : public HandshakeDevice {
 public:
  FakeDevice() {
    // Each FakeDevice draws its own private key, and the public half is derived from it so the
    // pair matches.
    identity.privateKey = newPrivateKey().value();
    identity.publicKey = publicKeyOf(identity.privateKey);
  }
  StaticIdentity& staticIdentity() override { return identity; }
  IndexTable& indexTable() override { return table; }
  const Obfuscation& obfuscation() const override { return obf; }
  std::shared_ptr<HandshakePeer> lookupPeer(const NoisePublicKey& key) override {
    // A key that was never passed to addPeer yields nullptr.
    auto it = peers.find(key.hex());
    return it == peers.end() ? nullptr : it->second;
  }
  void logVerbose(const std::string& line) override { logs.push_back(line); }
  const Clock& clock() const override { return manualClock; }
  RandomSource& random() override { return rnd; }

  // Adds a peer for `remote` and precomputes the static-static secret.
  std::shared_ptr<FakePeer> addPeer(const FakeDevice& remote) {
    auto p = std::make_shared<FakePeer>();
    p->hs.remoteStatic = remote.identity.publicKey;
    auto ss = sharedSecret(identity.privateKey, remote.identity.publicKey);
    // If sharedSecret refuses the remote key, the precomputed secret keeps its default and the
    // peer is still registered.
    if (ss.ok()) p->hs.precomputedStaticStatic = *ss;
    // Adding the same remote twice replaces the earlier peer in the map.
    peers[remote.identity.publicKey.hex()] = p;
    return p;
  }

  StaticIdentity identity;
  IndexTable table;
  Obfuscation obf;
  std::map<std::string, std::shared_ptr<FakePeer>> peers;
  std::vector<std::string> logs;
  ManualClock manualClock;
  PinnedRandom rnd;
};

}  // namespace vx::engine::testing
