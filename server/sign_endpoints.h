#pragma once
// Signs an endpoint list: the content (a JSON text) goes into "data" exactly as given, and "sig"
// is the standard Base64 of the Ed25519 signature over those bytes.

#include <string>

#include "base/error.h"

namespace vx::server {

// `privateKeyPem` is an Ed25519 private key in PEM (PKCS#8), as `openssl genpkey` writes it.
Result<std::string> signEndpoints(const std::string& content, const std::string& privateKeyPem);

// The standard Base64 public key of a PEM private key.
Result<std::string> publicKeyOf(const std::string& privateKeyPem);

}  // namespace vx::server
