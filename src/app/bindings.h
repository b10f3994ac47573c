#pragma once
// The page's calls, dispatched by method name to the application object.

#include "app/app.h"
#include "shell/shell.h"

namespace vx::app {

class AppBindings : public shell::Bindings {
 public:
  explicit AppBindings(App& app) : app_(app) {}
  Result<shell::Json> call(std::string_view method, const shell::Json& args) override;

 private:
  App& app_;
};

}  // namespace vx::app
