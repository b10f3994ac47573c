/*
 * Linux implementations of the system-facts and process-launching interfaces, read from
 * environment variables, the password database, uname and /proc. Both openers run xdg-open through
 * spawnDetached, which returns as soon as the child has started and leaves its reaping to a
 * detached thread.
 */
#include "platform/linux/system_linux.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace vx::platform {
namespace {

// $HOME wins over the password database; an empty result means neither of them gave a directory.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

class LinuxSystem : public System {
 public:
  Result<std::string> settingsRoot() override {
    // Only an absolute XDG_CONFIG_HOME counts; otherwise ~/.config is used.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return std::string(x);
    std::string home = homeDir();
    if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return home + "/.config";
  }
  OsVersion osVersion() override {
    OsVersion v;
    utsname u{};
    // Only name is filled, from uname's system name and release; windows and build keep their
    // defaults.
    if (::uname(&u) == 0) v.name = std::string(u.sysname) + " " + u.release;
    else v.name = "Linux";
    return v;
  }
  Result<std::string> executablePath() override {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string userName() override {
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    // Without a password entry, the numeric uid stands in as the name.
    return std::to_string(::getuid());
  }
};

// Starts `argv` detached: the child is reaped by a short-lived thread so no zombie stays behind,
// and the caller never waits for the program itself.
Error spawnDetached(std::vector<std::string> argv) {
  // argv is taken by value so its strings are non-const and stay alive while args points into
  // them.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets /dev/null for all three standard streams, so it never shares the caller's
  // terminal or pipes.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno,
  // which is why strerror(rc) is used.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error("exec: " + argv[0] + ": " + std::strerror(rc));
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

class LinuxProcesses : public Processes {
 public:
  Error openTextFile(const std::string& path) override { return spawnDetached({"xdg-open", path}); }
  Error openURL(std::string_view url) override {
    // Only web addresses: xdg-open would also run local files and other schemes.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
      return Error("refusing to open a non-web address");
    return spawnDetached({"xdg-open", std::string(url)});
  }
};

}  // namespace

std::unique_ptr<System> makeLinuxSystem() { return std::make_unique<LinuxSystem>(); }
std::unique_ptr<Processes> makeLinuxProcesses() { return std::make_unique<LinuxProcesses>(); }

}  // namespace vx::platform
