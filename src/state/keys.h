#pragma once
// Key and identity helpers. Keys travel as standard Base64 of 32 bytes; the engine's
// configuration takes them as 64 lower-case hex digits.

#include <string>

#include "base/error.h"

namespace vx {

namespace platform {
class System;
}

// n secure random bytes as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);
// A fresh clamped Curve25519 private key.
Result<std::string> newPrivateKey();
Result<std::string> publicKey(const std::string& privateKey);
Result<std::string> keyHex(const std::string& key);
// "Windows 10 (build 19045)" and the like; sent with a session request.
std::string deviceName(platform::System& system);

}  // namespace vx
