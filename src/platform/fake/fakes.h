#pragma once
// Recording stand-ins for the OS seam, for tests.

#include <mutex>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "platform/secrets.h"
#include "platform/system.h"

namespace vx::platform {

// Seals by tagging with the owner's name: a blob made for another owner fails to open, like a
// value sealed by another account.
class FakeSecrets : public Secrets {
 public:
  explicit FakeSecrets(std::string owner = "me") : owner_(std::move(owner)) {}
  Result<Bytes> protect(std::span<const unsigned char> plain) override;
  Result<Bytes> unprotect(std::span<const unsigned char> sealed) override;
  bool failProtect = false;

 private:
  std::string owner_;
};

class FakeSystem : public System {
 public:
  Result<std::string> settingsRoot() override {
    if (root.empty()) return Error("no settings root");
    return root;
  }
  OsVersion osVersion() override { return version; }
  Result<std::string> executablePath() override { return exe; }
  std::string userName() override { return user; }
  std::string root, exe = "/opt/velarix/velarix", user = "tester";
  OsVersion version{true, 19045, "Windows"};
};

class FakeProcesses : public Processes {
 public:
  Error openTextFile(const std::string& path) override {
    std::lock_guard lk(mu);
    opened.push_back(path);
    return {};
  }
  Error openURL(std::string_view url) override {
    std::lock_guard lk(mu);
    urls.emplace_back(url);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> opened, urls;
};

}  // namespace vx::platform
