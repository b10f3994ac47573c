#pragma once
// What travels through the queues: pooled message buffers, the per-packet elements that point
// into them, and the containers that carry a batch of elements through the shared crypto queue
// and a peer's sequential queue at once.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/queues.h"
#include "engine/noise/keypair.h"
#include "engine/wire/messages.h"

namespace vx::engine {

class Peer;

using MessageBuffer = std::array<uint8_t, kMessageBufferSize>;

struct OutboundElement {
  MessageBuffer* buffer = nullptr;
  size_t packetOffset = 0;  // the inner packet, later the whole datagram, inside `buffer`
  size_t packetLen = 0;
  uint64_t nonce = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<Peer> peer;
  uint32_t padding = 0;  // the transport prefix length in force when the element was filled
  bool isKeepalive = false;
  std::span<uint8_t> packet() const { return {buffer->data() + packetOffset, packetLen}; }
};

struct InboundElement {
  MessageBuffer* buffer = nullptr;
  size_t packetOffset = 0;
  size_t packetLen = 0;
  bool failed = false;  // decryption failed
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  conn::EndpointPtr endpoint;
  uint32_t padding = 0;  // the prefix length stripped on receipt
  std::span<uint8_t> packet() const { return {buffer->data() + packetOffset, packetLen}; }
};

struct HandshakeElement {
  uint32_t msgType = 0;
  MessageBuffer* buffer = nullptr;
  size_t packetOffset = 0;
  size_t packetLen = 0;
  conn::EndpointPtr endpoint;
  std::span<uint8_t> packet() const { return {buffer->data() + packetOffset, packetLen}; }
};

struct OutboundContainer {
  Gate gate;
  std::vector<OutboundElement*> elems;
};

struct InboundContainer {
  Gate gate;
  std::vector<InboundElement*> elems;
};

}  // namespace vx::engine
