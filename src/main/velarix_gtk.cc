// velarix: the desktop program, the page in a WebKitGTK window.
//   velarix [--autostart] [--uninstall]

#include <cstdio>
#include <cstdlib>

#include "main/program.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  vx::shell::gtk::GtkShell gtkShell;
  const int rc = vx::runProgram(argc, argv, gtkShell);
  // Background workers are not waited for: the process ends with the window.
  std::fflush(nullptr);
  std::_Exit(rc);
}
