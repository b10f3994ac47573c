#pragma once
// The process start sequence shared by the desktop program and the headless one.

#include <string>
#include <vector>

#include "shell/shell.h"

namespace vx::platform {
class Processes;
class Secrets;
class System;
}  // namespace vx::platform

namespace vx {

struct ProgramPlatform {
  platform::System& system;
  platform::Secrets& secrets;
  platform::Processes& processes;
};

struct CommandLine {
  bool uninstall = false;
  bool autostart = false;
};
// Only whole, case-sensitive matches count; anything else is ignored.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// Runs the program with the given shell. Returns the exit status when it ends before the window
// opens; once the window has been shown the process ends when it closes.
int runProgram(const std::vector<std::string>& args, shell::Shell& shell, ProgramPlatform platform);
// The same on this machine's own backends, from main's arguments.
int runProgram(int argc, char** argv, shell::Shell& shell);

}  // namespace vx
