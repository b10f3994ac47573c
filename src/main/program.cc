#include "main/program.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "app/bindings.h"
#include "app/build_settings.h"
#include "app/host_prefix.h"
#include "platform/linux/secrets_linux.h"
#include "platform/linux/system_linux.h"
#include "service/api.h"
#include "shell/single_instance.h"
#include "state/store.h"

namespace vx {

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const auto& a : args) {
    if (a == "--uninstall") cl.uninstall = true;
    if (a == "--autostart") cl.autostart = true;
  }
  return cl;
}

int runProgram(const std::vector<std::string>& args, shell::Shell& shell, ProgramPlatform platform) {
  if (Error e = app::parseBuiltInPrefixes()) {
    std::fprintf(stderr, "%s\n", e.text().c_str());
    return 2;
  }
  const CommandLine cl = parseCommandLine(args);
  if (cl.uninstall) {
    // The uninstall clean-up runs here once it exists in this build; nothing else may run.
    return 0;
  }

  OpenedStore opened = Store::open(platform.system, platform.secrets);
  if (opened.error) {
    std::fprintf(stderr, "%s\n", opened.error.text().c_str());
    return 1;
  }
  Store& store = *opened.store;

  // NewApp. The left-over DNS policy rule is deleted, and the tunnel is created, here once they
  // exist in this build.
  const BuildSettings& built = buildSettings();
  service::EndpointSettings endpointSettings;
  endpointSettings.builtinList = std::string(built.builtinEndpoints);
  endpointSettings.publicKey = std::string(built.endpointsPublicKey);
  endpointSettings.primaryBase = std::string(built.primaryBase);
  endpointSettings.path = service::endpointsPath(store.folder());
  service::Endpoints endpoints(std::move(endpointSettings));
  // The direct route is the tunnel's physical card; until the tunnel exists there is none, so
  // every direct attempt fails at once with "tunnel is down".
  auto api = service::NewAPI(
      endpoints, [&store] { return store.get().token; }, [] { return std::optional<int>(); });
  app::AppDeps deps{store, platform.processes, built.fallbackReady()};
  deps.api = api.get();
  app::App application(std::move(deps));
  app::AppBindings bindings(application);

  shell::WindowOptions options;
  options.startMinimised = cl.autostart;
  auto lock = shell::SingleInstance::acquire(options.singleInstanceId, [&] { application.bringForward(); });
  if (lock.error) {
    std::fprintf(stderr, "%s\n", lock.error.text().c_str());
    return 1;
  }
  if (!lock.lock) return 0;  // the running copy comes forward instead

  shell::Callbacks callbacks;
  callbacks.onStartup = [&](shell::Context& ctx) { application.startup(ctx); };
  callbacks.onShutdown = [&] { application.shutdown(); };
  const Error shellError = shell.run(options, bindings, callbacks);
  if (shellError) std::fprintf(stderr, "%s\n", shellError.text().c_str());
  // The process ends with the window, without waiting for its background workers: they share
  // the application object and the service client, which must not be destroyed under them.
  std::fflush(nullptr);
  std::_Exit(shellError ? 1 : 0);
}

int runProgram(int argc, char** argv, shell::Shell& shell) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto system = platform::makeLinuxSystem();
  auto secrets = platform::makeLinuxSecrets();
  auto processes = platform::makeLinuxProcesses();
  return runProgram(args, shell, ProgramPlatform{*system, *secrets, *processes});
}

}  // namespace vx
