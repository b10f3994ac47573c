/*
 * Seals byte strings with XChaCha20-Poly1305 under a key rebuilt on every call: a 32-byte random
 * base key, read from a file or first written to it, is hashed together with this machine's id and
 * the user's uid. A sealed value is a version byte, a random 24-byte nonce, then the ciphertext
 * with its 16-byte tag. The version byte is also the authenticated extra data. makeLinuxSecrets
 * chooses where the key file lives and reads the machine id.
 */
#include "platform/linux/secrets_linux.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/random.h"

namespace vx::platform {
namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::string_view kContext = "velarix sealed secret v1";

// Strips trailing newlines, carriage returns and spaces only, so a machine id read from a file
// loses its line end.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

LinuxSecrets::LinuxSecrets(std::string keyFile, std::string machineId, uint32_t uid)
    : keyFile_(std::move(keyFile)), machineId_(std::move(machineId)), uid_(uid) {}

Result<Bytes> LinuxSecrets::key() {
  Bytes base;
  auto existing = readFile(keyFile_);
  // A key file that cannot be read, or whose length is not 32 bytes, is replaced by a fresh key,
  // and values sealed under the old key no longer open.
  if (existing.ok() && existing->size() == 32) {
    base.assign(existing->begin(), existing->end());
  } else {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(keyFile_).parent_path(), ec);
    if (ec) return Error("create sealing key folder: " + ec.message());
    base.resize(32);
    if (Error e = secureRandom(base)) return e;
    if (Error e = writeFileAtomic(keyFile_, asString(base))) return Error::wrap("save sealing key", e);
  }
  // Bind the key to this machine and user.
  std::string binding(kContext);
  // NUL bytes separate the context, the machine id and the uid (for uid 1000: context, NUL, id,
  // NUL, "1000"), so one field cannot run into the next.
  binding += '\0';
  binding += machineId_;
  binding += '\0';
  binding += std::to_string(uid_);
  Bytes k(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  // Keyed BLAKE2b hash of the binding, with the base key as the hash key; the 32-byte result is
  // the cipher key, and the base key is wiped right after.
  crypto_generichash(k.data(), k.size(), reinterpret_cast<const unsigned char*>(binding.data()),
                     binding.size(), base.data(), base.size());
  sodium_memzero(base.data(), base.size());
  return k;
}

Result<Bytes> LinuxSecrets::protect(std::span<const unsigned char> plain) {
  if (sodium_init() < 0) return Error("crypto library unavailable");
  auto k = key();
  if (!k.ok()) return k.error();
  Bytes out(1 + kNonce + plain.size() + kTag);
  out[0] = kVersion;
  if (Error e = secureRandom(std::span(out).subspan(1, kNonce))) return e;
  unsigned long long clen = 0;
  // Writes the ciphertext after the nonce, authenticates out[0] as extra data and takes the nonce
  // from the 24 bytes after it.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 1 + kNonce, &clen, plain.data(), plain.size(),
                                             out.data(), 1, nullptr, out.data() + 1, k->data());
  sodium_memzero(k->data(), k->size());
  return out;
}

Result<Bytes> LinuxSecrets::unprotect(std::span<const unsigned char> sealed) {
  if (sodium_init() < 0) return Error("crypto library unavailable");
  // Anything shorter than 41 bytes (version, nonce and tag) or with another first byte is refused
  // before any key is derived.
  if (sealed.size() < 1 + kNonce + kTag || sealed[0] != kVersion)
    return Error("unprotect: the data is not a sealed value");
  auto k = key();
  if (!k.ok()) return k.error();
  Bytes out(sealed.size() - 1 - kNonce - kTag);
  unsigned long long mlen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &mlen, nullptr, sealed.data() + 1 + kNonce,
                                                      sealed.size() - 1 - kNonce, sealed.data(), 1,
                                                      sealed.data() + 1, k->data());
  sodium_memzero(k->data(), k->size());
  // Every authentication failure lands here, whether it comes from a different binding or from
  // altered bytes.
  if (rc != 0) return Error("unprotect: the value was sealed for another user or machine");
  out.resize(mlen);
  return out;
}

std::unique_ptr<Secrets> makeLinuxSecrets() {
  std::string dir;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    dir = s;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dir = std::string(h) + "/.local/state";
  } else {
    dir = "/tmp";
  }
  auto id = readFile("/etc/machine-id");
  // If neither machine-id file can be read, the machine id is empty and only the uid is bound
  // besides the base key.
  if (!id.ok()) id = readFile("/var/lib/dbus/machine-id");
  return std::make_unique<LinuxSecrets>(dir + "/velarix/seal.key", id.ok() ? trim(*id) : std::string(),
                                        static_cast<uint32_t>(::getuid()));
}

}  // namespace vx::platform
