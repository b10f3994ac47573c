/*
 * Drives the application over JSON lines: each input line is a call, and each output line is a
 * result, an event or a window notice. run announces the window, runs onStartup, then reads until
 * end of input or a "Quit" call, starting one thread per call. After reading stops it joins every
 * call thread, answers Quit, runs onShutdown and writes the closing notice. All output goes
 * through writeLine, whose mutex keeps lines from call threads and the application whole.
 */
#include "shell/stdio/stdio_shell.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace vx::shell {

// Each window operation becomes a notice line; openURL reports success without opening anything.
class StdioShell::Ctx : public Context {
 public:
  explicit Ctx(StdioShell& shell) : shell_(shell) {}
  void emit(std::string_view event, const Json& data) override {
    shell_.writeLine(Json{{"event", event}, {"data", data}});
  }
  void unminimise() override { shell_.writeLine(Json{{"window", "unminimise"}}); }
  void show() override { shell_.writeLine(Json{{"window", "show"}}); }
  void setAlwaysOnTop(bool on) override { shell_.writeLine(Json{{"window", "alwaysOnTop"}, {"on", on}}); }
  Error openURL(std::string_view url) override {
    shell_.writeLine(Json{{"window", "openURL"}, {"url", url}});
    return {};
  }

 private:
  StdioShell& shell_;
};

void StdioShell::writeLine(const Json& j) {
  // Serialised outside the lock, and flushed per line so a reader sees each one at once.
  std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lk(outMu_);
  out_ << line << '\n';
  out_.flush();
}

Error StdioShell::run(const WindowOptions& options, Bindings& bindings, const Callbacks& callbacks) {
  Ctx ctx(*this);
  writeLine(Json{{"window", "open"}, {"title", options.title}, {"minimised", options.startMinimised}});
  if (callbacks.onStartup) callbacks.onStartup(ctx);

  // Calls run on their own threads, as a window's calls would, so a long call never holds up
  // GetState. They are all finished before shutdown runs.
  std::vector<std::thread> calls;
  std::optional<Json> quitId;
  std::string line;
  while (std::getline(in_, line)) {
    // Blank lines are skipped without an answer.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json req = Json::parse(line, nullptr, false);
    // A malformed line is answered with a null id, since its id cannot be relied on.
    if (req.is_discarded() || !req.is_object() || !req.contains("call") || !req["call"].is_string()) {
      writeLine(Json{{"id", nullptr}, {"result", nullptr}, {"error", "malformed call"}});
      continue;
    }
    Json id = req.value("id", Json(nullptr));
    std::string method = req["call"].get<std::string>();
    // Lines after Quit are never read; Quit is answered only after every call has finished.
    if (method == "Quit") {
      quitId = id;
      break;
    }
    Json args = req.value("args", Json::array());
    // One thread per call, so bindings must take concurrent calls; bindings stays valid until the
    // joins below.
    calls.emplace_back([this, &bindings, id, method = std::move(method), args = std::move(args)] {
      Result<Json> r = bindings.call(method, args);
      if (r.ok()) writeLine(Json{{"id", id}, {"result", *r}, {"error", nullptr}});
      else writeLine(Json{{"id", id}, {"result", nullptr}, {"error", r.error().text()}});
    });
  }
  for (auto& t : calls) t.join();
  if (quitId) writeLine(Json{{"id", *quitId}, {"result", nullptr}, {"error", nullptr}});
  if (callbacks.onShutdown) callbacks.onShutdown();
  writeLine(Json{{"window", "closed"}});
  return {};
}

}  // namespace vx::shell
