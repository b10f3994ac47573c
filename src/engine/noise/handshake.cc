/*
 * Names handshake states for logs and returns a handshake to its zeroed state.
 */
#include "engine/noise/handshake.h"

#include "base/format.h"
#include "engine/noise/index_table.h"

namespace vx::engine {

std::string handshakeStateName(uint32_t state) {
  switch (state) {
    case kHandshakeZeroed: return "handshakeZeroed";
    case kHandshakeInitiationCreated: return "handshakeInitiationCreated";
    case kHandshakeInitiationConsumed: return "handshakeInitiationConsumed";
    case kHandshakeResponseCreated: return "handshakeResponseCreated";
    case kHandshakeResponseConsumed: return "handshakeResponseConsumed";
    // Values outside the enum are shown with their number.
    default: return sprintf("Handshake(UNKNOWN:%d)", state);
  }
}

// The secrets are wiped before the index is freed. removeHandshake leaves the table entry alone if
// that index has since passed to a keypair or to another handshake.
void Handshake::clearLocked(IndexTable& table) {
  localEphemeral.zero();
  remoteEphemeral.zero();
  secureZero(chainKey);
  secureZero(hash);
  table.removeHandshake(localIndex, this);
  localIndex = 0;
  state = kHandshakeZeroed;
}

}  // namespace vx::engine
