#pragma once
// The application driven by JSON lines: calls in on standard input, results and events out on
// standard output. Used by tests, CI and scripts.
//   in:  {"id":1,"call":"RequestCode","args":["a@b.c"]}
//   out: {"id":1,"result":null,"error":null}   {"event":"state","data":{...}}
// "Quit" or the end of input closes the "window".

#include <cstdio>
#include <istream>
#include <mutex>
#include <ostream>

#include "shell/shell.h"

namespace vx::shell {

class StdioShell : public Shell {
 public:
  StdioShell(std::istream& in, std::ostream& out) : in_(in), out_(out) {}
  Error run(const WindowOptions& options, Bindings& bindings, const Callbacks& callbacks) override;

 private:
  class Ctx;
  void writeLine(const Json& j);
  std::istream& in_;
  std::ostream& out_;
  std::mutex outMu_;
};

}  // namespace vx::shell
