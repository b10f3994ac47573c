/*
 * Makes random hex strings and clamped Curve25519 key pairs, converts a Base64 key to hex after
 * checking that it decodes to 32 bytes, and names the device from the OS version.
 */
#include "state/keys.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/random.h"
#include "platform/system.h"

namespace vx {

Result<std::string> randomHex(size_t n) {
  Bytes b(n);
  if (Error e = secureRandom(b)) return e;
  return hexEncode(b);
}

Result<std::string> newPrivateKey() {
  Bytes k(32);
  if (Error e = secureRandom(k)) return e;
  // Standard Curve25519 clamping: clear the three low bits of the first byte and the top bit of
  // the last byte, then set the bit just below it.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  std::string out = base64Encode(k);
  // Wipes the raw key bytes once the Base64 copy exists.
  sodium_memzero(k.data(), k.size());
  return out;
}

Result<std::string> publicKey(const std::string& privateKey) {
  auto priv = base64Decode(privateKey);
  if (!priv.ok() || priv->size() != 32) return Error("invalid private key");
  // libsodium must be initialised before its functions are used; a negative return means it could
  // not be.
  if (sodium_init() < 0) return Error("crypto library unavailable");
  unsigned char pub[32];
  crypto_scalarmult_curve25519_base(pub, priv->data());
  sodium_memzero(priv->data(), priv->size());
  return base64Encode(pub);
}

Result<std::string> keyHex(const std::string& key) {
  auto raw = base64Decode(key);
  if (!raw.ok() || raw->size() != 32) return Error("invalid key");
  return hexEncode(*raw);
}

std::string deviceName(platform::System& system) {
  platform::OsVersion v = system.osVersion();
  if (!v.windows) return v.name;
  // Builds below 22000 are named Windows 10, so 19045 gives "Windows 10 (build 19045)" and 22631
  // gives "Windows 11 (build 22631)".
  return vx::sprintf("%s (build %d)", v.build < 22000 ? "Windows 10" : "Windows 11", v.build);
}

}  // namespace vx
