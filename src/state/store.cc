/*
 * Keeps the settings record in a JSON file. Before each write, the token and private key pass
 * through platform::Secrets and gain a "dpapi:" prefix; on load, values that carry the prefix are
 * unsealed. Store::open makes the folder, starts the log, decodes whatever the file holds, clears
 * secrets it cannot unseal, fills in a missing device id and key, and saves at once. After that,
 * get and update share the in-memory record under one mutex, and every update rewrites the whole
 * file through saveLocked.
 */
#include "state/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "platform/secrets.h"
#include "platform/system.h"
#include "state/keys.h"
#include "state/log.h"

namespace vx {
namespace {

std::string cleanJsonError(const std::exception& e) {
  // nlohmann prefixes its messages with an exception id nobody reading the log needs.
  std::string what = e.what();
  if (!what.empty() && what[0] == '[') {
    if (size_t end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
  }
  return what;
}

const char* jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    // Every other type, the integer, unsigned and float kinds included, is reported as "number".
    default: return "number";
  }
}

Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

Result<std::string> seal(platform::Secrets& secrets, const std::string& plain) {
  // An empty value is stored as "" rather than as a sealed blob.
  if (plain.empty()) return std::string();
  auto blob = secrets.protect(asBytes(plain));
  if (!blob.ok()) return blob.error();
  return std::string(kSealPrefix) + base64Encode(*blob);
}

Result<std::string> unseal(platform::Secrets& secrets, const std::string& stored) {
  // Values without the prefix come back unchanged, so a file with plain values still loads.
  if (stored.size() < kSealPrefix.size() || stored.compare(0, kSealPrefix.size(), kSealPrefix) != 0)
    return stored;
  auto blob = base64Decode(std::string_view(stored).substr(kSealPrefix.size()));
  // A prefix with nothing after it, or with bad Base64, is an error rather than an empty secret.
  if (!blob.ok() || blob->empty()) return Error("sealed value is damaged");
  auto plain = secrets.unprotect(*blob);
  if (!plain.ok()) return plain.error();
  return asString(*plain);
}

std::string encodeState(const State& s) {
  nlohmann::ordered_json j;
  j["token"] = s.token;
  j["email"] = s.email;
  j["deviceId"] = s.deviceId;
  j["privateKey"] = s.privateKey;
  // Booleans are written only when true and the optional strings only when non-empty, so a default
  // record has just the four string keys.
  if (s.autoConnect) j["autoConnect"] = true;
  if (s.autostartOff) j["autostartOff"] = true;
  if (!s.seenUpdate.empty()) j["seenUpdate"] = s.seenUpdate;
  if (!s.protocol.empty()) j["protocol"] = s.protocol;
  // Indent of two spaces and no ASCII escaping; invalid UTF-8 is replaced with U+FFFD instead of
  // throwing.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

State decodeState(std::string_view text, Error* problem) {
  State s;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    if (problem) *problem = Error(cleanJsonError(e));
    return s;
  }
  // A file holding just null gives the default record and no problem.
  if (j.is_null()) return s;
  if (!j.is_object()) {
    if (problem) *problem = Error(std::string("cannot read ") + jsonTypeName(j) + " as the settings record");
    return s;
  }
  // Fields of the wrong type stay empty; the others still load.
  auto take = [&](const char* key, auto& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    using T = std::decay_t<decltype(field)>;
    // Each field must hold the JSON type it is read as: "autoConnect": "true" is refused, while
    // "autoConnect": null is skipped without a problem.
    const bool fits = std::is_same_v<T, bool> ? it->is_boolean() : it->is_string();
    if (!fits) {
      // Only the first mismatch is reported; later ones are still skipped.
      if (problem && !*problem)
        *problem = Error(std::string("cannot read ") + jsonTypeName(*it) + " as field \"" + key + "\"");
      return;
    }
    field = it->template get<T>();
  };
  take("token", s.token);
  take("email", s.email);
  take("deviceId", s.deviceId);
  take("privateKey", s.privateKey);
  take("autoConnect", s.autoConnect);
  take("autostartOff", s.autostartOff);
  take("seenUpdate", s.seenUpdate);
  take("protocol", s.protocol);
  return s;
}

// path_ is built from folder_, which works because folder_ is declared before path_.
Store::Store(std::string folder, platform::Secrets& secrets)
    : folder_(std::move(folder)), path_(folder_ + "/state.json"), secrets_(secrets) {}

OpenedStore Store::open(platform::System& system, platform::Secrets& secrets) {
  auto root = system.settingsRoot();
  if (!root.ok()) return {nullptr, root.error()};
  std::string folder = *root + "/VELARIX";
  if (Error e = mkdirAll(folder)) return {nullptr, e};
  // The log opens before loading so that problems with the file can be recorded.
  openLog(folder);

  std::unique_ptr<Store> store(new Store(folder, secrets));
  State& st = store->state_;
  // A missing or unreadable file leaves the default record, which the steps below fill and save.
  if (auto raw = readFile(store->path_); raw.ok()) {
    std::string_view text = *raw;
    // Strips a UTF-8 byte order mark; size() > 2 means at least its three bytes are present.
    if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Error problem;
    st = decodeState(text, &problem);
    if (problem) logf("settings file unreadable: %v", problem);
  }
  if (auto token = unseal(secrets, st.token); token.ok()) {
    st.token = *token;
  } else {
    logf("stored login unreadable, signing in again: %v", token.error());
    // A cleared token means a fresh sign-in; a cleared key is replaced by a new one below.
    st.token.clear();
  }
  if (auto key = unseal(secrets, st.privateKey); key.ok()) {
    st.privateKey = *key;
  } else {
    logf("stored tunnel key unreadable, making a new one: %v", key.error());
    st.privateKey.clear();
  }
  if (st.deviceId.empty()) {
    // 12 random bytes give 24 hex digits after "pc-".
    auto hex = randomHex(12);
    if (!hex.ok()) return {nullptr, hex.error()};
    st.deviceId = "pc-" + *hex;
  }
  if (st.privateKey.empty()) {
    auto key = newPrivateKey();
    if (!key.ok()) return {nullptr, key.error()};
    st.privateKey = *key;
  }
  // Saving here seals any plain values just loaded; a failed save is still returned with a usable
  // store.
  Error saved = store->saveLocked();
  return {std::move(store), saved};
}

State Store::get() const {
  std::lock_guard lk(mu_);
  return state_;
}

Error Store::update(const std::function<void(State&)>& change) {
  std::lock_guard lk(mu_);
  // The change lands in memory before the save, so it stays even when saving fails.
  change(state_);
  return saveLocked();
}

Error Store::saveLocked() {
  // Sealing works on a copy, so state_ keeps the plain values; a sealing failure returns before
  // the file is touched.
  State sealed = state_;
  auto token = seal(secrets_, state_.token);
  if (!token.ok()) return token.error();
  auto key = seal(secrets_, state_.privateKey);
  if (!key.ok()) return key.error();
  sealed.token = *token;
  sealed.privateKey = *key;
  return writeFileAtomic(path_, encodeState(sealed));
}

}  // namespace vx
