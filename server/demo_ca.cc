/*
 * Generates a self-signed P-256 certificate authority and one server certificate it signs, returns
 * both certificates and the server key as PEM text, and writes them to a folder. makeDemoCA
 * creates both keys and fills the common certificate fields with newCert. It attaches extensions
 * through addExt with the CA as issuer, signs each certificate with the CA key and serialises with
 * pemOf. writeDemoCA writes the three files in turn and stops at the first failure.
 */
#include "demo_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/atomic_file.h"

namespace vx::server {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Serialises through a memory BIO and copies its buffer into a string before freeing the BIO,
// which owns that buffer.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Written with no cipher or passphrase, so the key PEM is unencrypted.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set so that 'hash' and 'keyid:always' values can be computed from
  // their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert newCert(EVP_PKEY* key, const std::string& cn) {
  Cert cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before now until 7*24*3600 = 604800 seconds (seven days) after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

const std::vector<std::string>& demoHostNames() {
  static const std::vector<std::string> names = {
      "api.velarix.example", "api.velarix-mirror.example",
      "raw.files.example",   "dl.velarix.example",
      "velarix.example",     "localhost"};
  return names;
}

Result<DemoCA> makeDemoCA(const std::vector<std::string>& names,
                          const std::vector<std::string>& addresses) {
  Key caKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key srvKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!caKey || !srvKey) return Error("demo CA: key generation failed");

  Cert ca = newCert(caKey.get(), "VELARIX demo CA (test only)");
  // Self-signed: the issuer is the CA's own subject, and it is signed with its own key below.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
    return Error("demo CA: signing the CA failed");
  }

  Cert srv = newCert(srvKey.get(), names.empty() ? "localhost" : names.front());
  X509_set_issuer_name(srv.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& a : addresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  if (!addExt(srv.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(srv.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(srv.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !addExt(srv.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(srv.get(), caKey.get(), EVP_sha256()) == 0) {
    return Error("demo CA: signing the server certificate failed");
  }
  return DemoCA{pemOf(ca.get()), pemOf(srv.get()), pemOf(srvKey.get())};
}

Error writeDemoCA(const DemoCA& ca, const std::string& dir) {
  if (Error err = writeFileAtomic(dir + "/ca.pem", ca.caCert)) return err;
  if (Error err = writeFileAtomic(dir + "/server.pem", ca.serverCert)) return err;
  return writeFileAtomic(dir + "/server.key", ca.serverKey);
}

}  // namespace vx::server
