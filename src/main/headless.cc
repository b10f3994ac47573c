// velarix-headless: the application without a window, for scripts, tests and power users.
//   velarix-headless --shell=stdio   JSON lines on standard input and output

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "main/program.h"
#include "shell/stdio/stdio_shell.h"

int main(int argc, char** argv) {
  std::string shellName = "stdio";
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--shell=", 0) == 0) shellName = a.substr(8);
    else rest.push_back(argv[i]);
  }
  int rc;
  if (shellName == "stdio") {
    vx::shell::StdioShell shell(std::cin, std::cout);
    rc = vx::runProgram(static_cast<int>(rest.size()), rest.data(), shell);
  } else {
    std::fprintf(stderr, "unknown shell %s (use --shell=stdio)\n", shellName.c_str());
    rc = 2;
  }
  // Background workers are not waited for: the process ends with the window.
  std::fflush(nullptr);
  std::_Exit(rc);
}
