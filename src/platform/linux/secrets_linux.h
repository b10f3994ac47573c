#pragma once

#include <memory>
#include <string>

#include "platform/secrets.h"

namespace vx::platform {

// XChaCha20-Poly1305 under a key derived from a per-user random key file (0600) together with
// this machine's id and the user's uid, so that copying the settings folder, or the key file
// with it, to another machine or account does not open the secrets.
class LinuxSecrets : public Secrets {
 public:
  LinuxSecrets(std::string keyFile, std::string machineId, uint32_t uid);
  Result<Bytes> protect(std::span<const unsigned char> plain) override;
  Result<Bytes> unprotect(std::span<const unsigned char> sealed) override;

 private:
  Result<Bytes> key();
  std::string keyFile_, machineId_;
  uint32_t uid_;
};

// The backend for the running user: the key file lives in $XDG_STATE_HOME/velarix (default
// ~/.local/state/velarix), the machine id comes from /etc/machine-id.
std::unique_ptr<Secrets> makeLinuxSecrets();

}  // namespace vx::platform
