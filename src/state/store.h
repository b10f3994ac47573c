#pragma once
// Everything the program remembers between runs: one small record in "state.json" in the
// settings folder, with the token and the tunnel key sealed for this user on this machine.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace vx {

namespace platform {
class Secrets;
class System;
}  // namespace platform

struct State {
  std::string token;       // sealed in the file
  std::string email;
  std::string deviceId;    // "pc-" + 24 hex digits, made once
  std::string privateKey;  // standard Base64, sealed in the file
  bool autoConnect = false;
  bool autostartOff = false;
  std::string seenUpdate;
  std::string protocol;  // "", "ghost" or "xray"
};

inline constexpr std::string_view kSealPrefix = "dpapi:";

// "dpapi:" + Base64 of the sealed blob; empty stays empty.
Result<std::string> seal(platform::Secrets& secrets, const std::string& plain);
// Plain values pass through unchanged (they are sealed at the next save).
Result<std::string> unseal(platform::Secrets& secrets, const std::string& stored);

// The file's JSON text for a record whose secrets are already sealed.
std::string encodeState(const State& sealed);
// Decodes what it can; the error (if any) describes the first problem.
State decodeState(std::string_view text, Error* problem);

class Store;
struct OpenedStore {
  std::unique_ptr<Store> store;  // null only when the folder could not be had or the key made
  Error error;
};

class Store {
 public:
  // Finds or creates the settings folder, opens the log, loads, repairs and saves the file.
  static OpenedStore open(platform::System& system, platform::Secrets& secrets);

  State get() const;
  // Applies `change` and saves. The change stays in memory even when the save fails.
  Error update(const std::function<void(State&)>& change);

  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }

 private:
  Store(std::string folder, platform::Secrets& secrets);
  Error saveLocked();

  mutable std::mutex mu_;
  std::string folder_, path_;
  platform::Secrets& secrets_;
  State state_;
};

}  // namespace vx
