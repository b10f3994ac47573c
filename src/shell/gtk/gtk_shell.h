#pragma once
// The desktop window: a GTK window with a WebKitGTK view of the embedded page. The page is
// served from memory under the "velarix:" scheme; the bridge is injected before the page's
// scripts; calls run off the GTK thread and their answers and the program's events are handed
// back to the page as JSON.

#include "shell/shell.h"

namespace vx::shell::gtk {

class GtkShell : public Shell {
 public:
  Error run(const WindowOptions& options, Bindings& bindings, const Callbacks& callbacks) override;
};

}  // namespace vx::shell::gtk
