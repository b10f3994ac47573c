// velarix-headless: the application without a window, for scripts, tests and power users.
//   velarix-headless --shell=stdio   JSON lines on standard input and output
//   velarix-headless --shell=web [--port=N]
//                                     the page on 127.0.0.1 (address with its token on stdout);
//                                     ends when standard input closes or on SIGINT/SIGTERM

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "main/program.h"
#include "shell/stdio/stdio_shell.h"
#include "shell/web/web_shell.h"

int main(int argc, char** argv) {
  std::string shellName = "stdio";
  int port = 0;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--shell=", 0) == 0) shellName = a.substr(8);
    else if (a.rfind("--port=", 0) == 0) port = std::atoi(a.c_str() + 7);
    else rest.push_back(argv[i]);
  }
  int rc;
  if (shellName == "stdio") {
    vx::shell::StdioShell shell(std::cin, std::cout);
    rc = vx::runProgram(static_cast<int>(rest.size()), rest.data(), shell);
  } else if (shellName == "web" && port >= 0 && port <= 65535) {
    vx::shell::web::WebShell shell({.port = port});
    rc = vx::runProgram(static_cast<int>(rest.size()), rest.data(), shell);
  } else {
    std::fprintf(stderr, "unknown shell %s (use --shell=stdio or --shell=web [--port=N])\n", shellName.c_str());
    rc = 2;
  }
  // Background workers are not waited for: the process ends with the window.
  std::fflush(nullptr);
  std::_Exit(rc);
}
