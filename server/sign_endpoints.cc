/*
 * Turns a PEM private key into an Ed25519 signature or a raw public key with OpenSSL. readKey is
 * the shared first step of both entry points: it returns an empty Key for unreadable PEM and for
 * any key that is not Ed25519, so callers report both cases with one error. signEndpoints signs
 * the content bytes once and wraps them with the Base64 signature, and publicKeyOf exports the 32
 * raw public bytes.
 */
#include "sign_endpoints.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace vx::server {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key readKey(const std::string& pem) {
  // The memory BIO is freed right after parsing, because the parsed key no longer refers to it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(bio);
  // An RSA or EC key parses fine but is dropped here, so no signature of another type is ever
  // produced.
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
  return key;
}

}  // namespace

Result<std::string> signEndpoints(const std::string& content, const std::string& privateKeyPem) {
  Key key = readKey(privateKeyPem);
  if (!key) return Error("sign: not an Ed25519 private key");
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 signs the whole message in one pass with no separate digest, so the digest type is
  // null and all the content goes to EVP_DigestSign at once.
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestSign(ctx, sig, &sigLen, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // An Ed25519 signature is exactly 64 bytes, so any other length counts as a failure.
  if (!ok || sigLen != sizeof sig) return Error("sign: signing failed");
  // ordered_json keeps "data" before "sig" in the written text.
  nlohmann::ordered_json list = {{"data", content}, {"sig", base64Encode(sig)}};
  return list.dump();
}

Result<std::string> publicKeyOf(const std::string& privateKeyPem) {
  Key key = readKey(privateKeyPem);
  if (!key) return Error("sign: not an Ed25519 private key");
  unsigned char pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != sizeof pub) {
    return Error("sign: no public key");
  }
  return base64Encode(pub);
}

}  // namespace vx::server
