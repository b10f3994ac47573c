#pragma once
// The Noise_IKpsk2 handshake, keypair derivation and rotation. The device and its peers offer
// these functions narrow interfaces: HandshakeDevice and HandshakePeer.

#include <memory>
#include <string>

#include "base/error.h"
#include "engine/noise/cookie.h"
#include "engine/noise/handshake.h"
#include "engine/noise/index_table.h"
#include "engine/noise/keypair.h"
#include "engine/tai64n/clock.h"
#include "engine/wire/messages.h"
#include "engine/wire/obfuscation.h"
#include "engine/wire/random_source.h"

namespace vx::engine {

class HandshakePeer {
 public:
  virtual ~HandshakePeer() = default;
  virtual Handshake& handshake() = 0;
  virtual Keypairs& keypairs() = 0;
  virtual bool isRunning() const = 0;
  // Text for log lines: "peer(abcd…wxyz)".
  virtual std::string text() const = 0;
};

class HandshakeDevice {
 public:
  virtual ~HandshakeDevice() = default;
  virtual StaticIdentity& staticIdentity() = 0;
  virtual IndexTable& indexTable() = 0;
  virtual const Obfuscation& obfuscation() const = 0;
  virtual std::shared_ptr<HandshakePeer> lookupPeer(const NoisePublicKey& publicKey) = 0;
  virtual void logVerbose(const std::string& line) = 0;
  virtual const Clock& clock() const { return systemClock(); }
  virtual RandomSource& random() { return systemRandom(); }
};

Result<MessageInitiation> createMessageInitiation(HandshakeDevice& device,
                                                  const std::shared_ptr<HandshakePeer>& peer);
// `msg.type` must already be the kind number 1. Returns the peer, or null.
std::shared_ptr<HandshakePeer> consumeMessageInitiation(HandshakeDevice& device,
                                                        const MessageInitiation& msg);
Result<MessageResponse> createMessageResponse(HandshakeDevice& device,
                                              const std::shared_ptr<HandshakePeer>& peer);
// `msg.type` must already be the kind number 2. Returns the peer, or null.
std::shared_ptr<HandshakePeer> consumeMessageResponse(HandshakeDevice& device,
                                                      const MessageResponse& msg);
// Derives the keypair from a finished handshake and rotates it into the peer's slots.
Error beginSymmetricSession(HandshakeDevice& device, HandshakePeer& peer);
// Called for every transport packet that passed the replay check; true when `next` was promoted.
bool receivedWithKeypair(IndexTable& table, Keypairs& keypairs, const Keypair* keypair);

}  // namespace vx::engine
