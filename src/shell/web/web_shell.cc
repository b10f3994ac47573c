#include "shell/web/web_shell.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/encoding.h"
#include "base/random.h"
#include "shell/frontend/frontend.h"
#include "shell/web/event_hub.h"
#include "shell/web/stop_watch.h"

namespace vx::shell::web {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTokenHeader = "X-Velarix-Token";
// Larger request bodies are refused by httplib before any handler runs.
constexpr size_t kMaxCallBody = 64 * 1024;
// How long an event stream waits before sending a keep-alive comment.
constexpr auto kKeepAlive = 15s;

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every byte is compared whatever the first difference, so the time taken depends only on the
// length.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The {result, error} shape is what the transport's send resolves with.
void answer(httplib::Response& res, int status, const Json& result, const Json& error) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(Json{{"result", result}, {"error", error}}), "application/json");
}

// The page's bridge over this shell: calls as POST /api/call, events from /api/events.
std::string transportScript(const std::string& token) {
  // The token is spliced into a JavaScript string literal; as hex text it needs no escaping.
  return R"JS((() => {
  const token = ")JS" +
         token + R"JS(";
  return {
    send: (request) => fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Velarix-Token': token },
      body: JSON.stringify(request),
    }).then((r) => r.json()),
    listen: (deliver) => {
      const source = new EventSource('/api/events?token=' + encodeURIComponent(token));
      source.onmessage = (m) => { const e = JSON.parse(m.data); deliver(e.event, e.data); };
    },
  };
})())JS";
}

class WebContext : public Context {
 public:
  explicit WebContext(EventHub& hub) : hub_(hub) {}
  void emit(std::string_view event, const Json& data) override {
    hub_.publish(dumpJson(Json{{"event", event}, {"data", data}}));
  }
  // A browser tab has no window the program may move.
  void unminimise() override {}
  void show() override {}
  void setAlwaysOnTop(bool) override {}
  Error openURL(std::string_view url) override {
    // Left to the person at the browser: the address is printed, nothing is started.
    std::fprintf(stderr, "open: %.*s\n", static_cast<int>(url.size()), url.data());
    return Error();
  }

 private:
  EventHub& hub_;
};

// 24 random bytes give a 48-character hex token.
Result<std::string> newToken() {
  std::array<unsigned char, 24> bytes{};
  if (Error err = secureRandom(bytes)) return Error::wrap("web shell token", err);
  return hexEncode(bytes);
}

}  // namespace

Error WebShell::run(const WindowOptions&, Bindings& bindings, const Callbacks& callbacks) {
  auto token = newToken();
  if (!token.ok()) return token.error();
  const std::string secret = token.value();

  httplib::Server server;
  // Each open event stream holds one of these 8 threads for as long as it stays open.
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  server.set_payload_max_length(kMaxCallBody);
  // Port 0 lets the system choose; either branch gives -1 on failure.
  const int port = options_.port == 0
                       ? server.bind_to_any_port("127.0.0.1")
                       : (server.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
  if (port <= 0)
    return Error("web shell: cannot listen on 127.0.0.1 port " + std::to_string(options_.port));

  EventHub hub;
  WebContext context(hub);
  const std::string page =
      frontend::pageWithScript(frontend::bridgeScript(transportScript(secret)));
  const std::array<std::string, 2> hosts = {"127.0.0.1:" + std::to_string(port),
                                            "localhost:" + std::to_string(port)};

  // Another site in the same browser can reach 127.0.0.1 too, or rebind a name of its own to
  // it: only requests addressed to this server by its loopback name are served.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (host == hosts[0] || host == hosts[1]) return httplib::Server::HandlerResponse::Unhandled;
    answer(res, 403, nullptr, "forbidden");
    return httplib::Server::HandlerResponse::Handled;
  });

  // The page, built once above, is served only with the token in the query.
  auto pageHandler = [&](const httplib::Request& req, httplib::Response& res) {
    if (!sameText(req.get_param_value("token"), secret))
      return answer(res, 403, nullptr, "forbidden");
    res.set_header("Cache-Control", "no-store");
    res.set_content(page, "text/html; charset=utf-8");
  };
  server.Get("/", pageHandler);
  server.Get("/index.html", pageHandler);
  // Scripts and styles need no token; the pattern admits only a plain name ending in .css or .js,
  // so no slash or ".." reaches find.
  server.Get(R"(/([A-Za-z0-9_-]+\.(css|js)))",
             [](const httplib::Request& req, httplib::Response& res) {
               auto asset = frontend::find(req.path);
               if (!asset) return answer(res, 404, nullptr, "not found");
               res.set_content(std::string(asset->bytes), std::string(asset->mime));
             });

  server.Post("/api/call", [&](const httplib::Request& req, httplib::Response& res) {
    if (!sameText(req.get_header_value(kTokenHeader), secret))
      return answer(res, 403, nullptr, "forbidden");
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("method") ||
        !body["method"].is_string()) {
      return answer(res, 400, nullptr, "bad request: want {\"method\": text, \"args\": array}");
    }
    // A missing args becomes an empty array.
    const Json args = body.value("args", Json::array());
    if (!args.is_array()) return answer(res, 400, nullptr, "bad request: args must be an array");
    auto result = bindings.call(body["method"].get<std::string>(), args);
    // A failed binding is still HTTP 200, with its text in error.
    if (!result.ok()) return answer(res, 200, nullptr, result.error().text());
    answer(res, 200, result.value(), nullptr);
  });

  server.Get("/api/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!sameText(req.get_param_value("token"), secret))
      return answer(res, 403, nullptr, "forbidden");
    // Subscribed before the first chunk, so no event published after this is missed.
    auto stream = hub.subscribe();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, opened = false](size_t, httplib::DataSink& sink) mutable {
          // The first chunk is a comment so the browser sees the stream open at once.
          if (!opened) {
            opened = true;
            static constexpr std::string_view hello = ": open\n\n";
            return sink.write(hello.data(), hello.size());
          }
          auto event = stream->next(kKeepAlive);
          if (!event) {
            static constexpr std::string_view ping = ": keep-alive\n\n";
            return sink.write(ping.data(), ping.size());
          }
          // An empty string is the hub's close marker.
          if (event->empty()) {  // the run is ending
            sink.done();
            return true;
          }
          const std::string frame = "data: " + *event + "\n\n";
          return sink.write(frame.data(), frame.size());
        },
        [&hub, stream](bool) { hub.unsubscribe(stream); });
  });

  std::atomic<bool> listenEnded{false};
  StopWatch watch;
  // onStop runs on the watch thread.
  if (Error err = watch.start(options_.watchStdin, [&] {
        hub.close();
        // A stop that arrives before the server loop runs must still end it.
        for (int i = 0; i < 500 && !server.is_running() && !listenEnded.load(); ++i) {
          std::this_thread::sleep_for(10ms);
        }
        server.stop();
      })) {
    return err;
  }

  // Announced only now: whoever reads the address may stop the run at once, and the signal
  // handlers are in place.
  std::fprintf(options_.announce, "http://127.0.0.1:%d/?token=%s\n", port, secret.c_str());
  std::fflush(options_.announce);

  if (callbacks.onStartup) callbacks.onStartup(context);
  // Blocks until server.stop() is called or the loop fails.
  const bool served = server.listen_after_bind();
  // Set so a late onStop does not wait for a loop that has already finished.
  listenEnded = true;
  watch.stop();
  hub.close();
  if (callbacks.onShutdown) callbacks.onShutdown();
  if (!served) return Error("web shell: the server loop failed");
  return Error();
}

}  // namespace vx::shell::web
