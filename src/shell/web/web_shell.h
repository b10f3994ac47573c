#pragma once
// The local web shell of the headless program: the embedded page on 127.0.0.1, the page's calls
// over HTTP POST and the program's events as server-sent events. Every call and the event
// stream need the run's random token; the page itself is handed out only with it.

#include <cstdio>
#include <string>

#include "shell/shell.h"

namespace vx::shell::web {

struct WebShellOptions {
  int port = 0;                  // 0: any free port
  bool watchStdin = true;        // end the run when standard input closes
  std::FILE* announce = stdout;  // where the page address (with the token) is printed
};

class WebShell : public Shell {
 public:
  explicit WebShell(WebShellOptions options = {}) : options_(options) {}
  Error run(const WindowOptions& window, Bindings& bindings, const Callbacks& callbacks) override;

 private:
  WebShellOptions options_;
};

}  // namespace vx::shell::web
