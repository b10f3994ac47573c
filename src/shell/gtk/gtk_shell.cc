/*
 * Runs the desktop window: a GTK window holding a WebKitGTK view whose page is served from memory
 * under its own scheme, with the bridge injected before the page's scripts. A page message reaches
 * onScriptMessage on the GTK thread, is queued on the shared Window's channel and is run by a
 * fixed pool of worker threads. Each answer and each emitted event becomes a script that onMain
 * hands back to the GTK thread, where runScript evaluates it only while the window is alive. run
 * builds all of this and enters gtk_main; after the loop it marks the Window dead, destroys the
 * widget, runs onShutdown, then closes the channel and joins the workers.
 */
#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "shell/frontend/frontend.h"

namespace vx::shell::gtk {
namespace {

constexpr const char* kScheme = "velarix";
constexpr const char* kPageUri = "velarix://app/index.html";
// Must match both the transport's window.webkit.messageHandlers.velarix and the signal detail in
// "script-message-received::velarix".
constexpr const char* kHandler = "velarix";
// Up to this many page calls run at once; further calls wait in the Window's channel.
constexpr size_t kCallWorkers = 8;

// The page's bridge over WebKit's script message handler; answers and events come back
// through the two functions the transport defines.
constexpr const char* kTransport = R"JS((() => {
  let seq = 0;
  const waiting = new Map();
  let deliver = null;
  const early = [];
  window.__velarixReply = (id, reply) => {
    const done = waiting.get(id);
    if (done) { waiting.delete(id); done(reply); }
  };
  window.__velarixEvent = (event, payload) => {
    if (deliver) deliver(event, payload); else early.push([event, payload]);
  };
  return {
    send: (request) => new Promise((resolve) => {
      const id = ++seq;
      waiting.set(id, resolve);
      window.webkit.messageHandlers.velarix.postMessage(JSON.stringify({ id, ...request }));
    }),
    listen: (fn) => { deliver = fn; for (const [e, p] of early.splice(0)) fn(e, p); },
  };
})())JS";

// Compact output (-1 indent), and invalid UTF-8 is replaced instead of throwing; the text is
// spliced into scripts as a JavaScript expression.
std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs `fn` on the GTK thread (at once when already there).
void onMain(std::function<void()> fn) {
  // GLib carries only a pointer, so the function goes on the heap; the destroy notify deletes it
  // after the single run. With a null context this targets the default main context and runs
  // inline when the caller can own it.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // One run per invocation.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Everything the window's callbacks share. Held by shared_ptr so that work handed to the GTK
// thread after the window is gone finds `alive` false instead of a dangling view.
struct Window {
  // Cleared by run after gtk_main returns; closures on the GTK thread check it before touching the
  // widget or view.
  std::atomic<bool> alive{true};
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Points at run's Bindings argument; workers use it until run joins them.
  Bindings* bindings = nullptr;
  // Filled by onScriptMessage with trySend and drained by the worker threads; run closes it before
  // joining them so their recv loops end.
  Channel<std::function<void()>> calls{256};

  // Call on the GTK thread only. It does nothing before the view exists or after the window is
  // gone, and the script's result is not collected.
  void runScript(std::string script) {
    if (!alive.load() || !view) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

// Every window operation hops to the GTK thread through onMain, so the application may call from
// any thread; each closure holds its own shared_ptr so the Window outlives queued work.
class WindowContext : public Context {
 public:
  explicit WindowContext(std::shared_ptr<Window> w) : w_(std::move(w)) {}

  void emit(std::string_view event, const Json& data) override {
    // The guard drops an event sent before the transport has defined __velarixEvent instead of
    // throwing. Example: emit("state", {"n":1}) gives window.__velarixEvent &&
    // window.__velarixEvent("state", {"n":1});
    std::string script = "window.__velarixEvent && window.__velarixEvent(" + dumpJson(Json(event)) +
                         ", " + dumpJson(data) + ");";
    onMain([w = w_, script = std::move(script)]() mutable { w->runScript(std::move(script)); });
  }
  void unminimise() override {
    onMain([w = w_] {
      if (w->alive) gtk_window_deiconify(GTK_WINDOW(w->window));
    });
  }
  void show() override {
    onMain([w = w_] {
      if (w->alive) gtk_window_present(GTK_WINDOW(w->window));
    });
  }
  void setAlwaysOnTop(bool on) override {
    onMain([w = w_, on] {
      if (w->alive) gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    });
  }
  // Runs on the calling thread, not through onMain.
  Error openURL(std::string_view url) override {
    // Only web addresses go to the desktop's browser; nothing else is launched.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
      return Error("refusing to open " + std::string(url));
    }
    GError* err = nullptr;
    const std::string uri(url);
    // On failure err may still be null, hence the "failed" fallback; the message is copied before
    // err is cleared.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      Error out("open " + uri + ": " + (err ? err->message : "failed"));
      g_clear_error(&err);
      return out;
    }
    return Error();
  }

 private:
  std::shared_ptr<Window> w_;
};

// Handler for every velarix: request; a request without a path is served as "/", and anything find
// rejects fails with G_IO_ERROR_NOT_FOUND.
void serveEmbedded(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = frontend::find(path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes are static for the life of the program: no copy, nothing to free.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  // Only the media type is passed on: "text/html; charset=utf-8" becomes "text/html"; without a
  // ';', find gives npos and substr keeps the whole text.
  const std::string mime(asset->mime.substr(0, asset->mime.find(';')));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(asset->bytes.size()),
                                   mime.c_str());
  g_object_unref(stream);
}

// A page message: {"id": n, "method": text, "args": [...]}. The call runs on a worker; its
// answer goes back to the page on the GTK thread.
void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  // data is the heap shared_ptr made in run, freed when this handler is disconnected.
  auto& w = *static_cast<std::shared_ptr<Window>*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The transport always posts JSON.stringify output, so non-strings are ignored.
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  // Parses without exceptions; bad text gives a discarded value.
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  // Without an integer id there is nowhere to send an answer, so the message is dropped silently.
  if (message.is_discarded() || !message.is_object() || !message["id"].is_number_integer()) return;
  const long long id = message["id"].get<long long>();
  // May run on a worker thread, so the script goes through onMain. Example: id 7 with a good
  // result gives window.__velarixReply(7, {"result":...,"error":null});
  auto reply = [w, id](const Json& answer) {
    onMain([w, script = "window.__velarixReply(" + std::to_string(id) + ", " + dumpJson(answer) +
                        ");"]() mutable { w->runScript(std::move(script)); });
  };
  // method must be text; args may be absent but, when present, must be an array.
  if (!message["method"].is_string() || (message.contains("args") && !message["args"].is_array())) {
    reply(Json{{"result", nullptr}, {"error", "bad request"}});
    return;
  }
  std::string method = message["method"].get<std::string>();
  Json args = message.value("args", Json::array());
  // trySend does not wait, so the GTK thread never blocks on a full queue.
  const bool queued =
      w->calls.trySend([w, method = std::move(method), args = std::move(args), reply] {
        // Runs on a worker thread; Bindings may see up to kCallWorkers calls at the same time.
        auto r = w->bindings->call(method, args);
        reply(r.ok() ? Json{{"result", r.value()}, {"error", nullptr}}
                     : Json{{"result", nullptr}, {"error", r.error().text()}});
      });
  // A full queue still answers at once, so the page's promise resolves.
  if (!queued) reply(Json{{"result", nullptr}, {"error", "too many calls at once"}});
}

// Only the embedded page is shown in the window; any other navigation is refused.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  // Responses and other decision types keep WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      g_str_has_prefix(uri, "velarix://app/")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  // TRUE tells WebKit the decision was made here.
  return TRUE;
}

void quitLoop() {
  // The destroy handler and the signal sources can fire when no loop runs, such as the
  // gtk_widget_destroy after gtk_main returns; quitting then is skipped.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Sets the dark-theme preference on the default settings, so it applies process-wide, then paints
// the view and the window in the option colour. Alpha goes to CSS as a fraction: bgA 128 prints as
// 0.502.
void applyLook(const WindowOptions& options, GtkWidget* window, WebKitWebView* view) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               options.darkTheme ? TRUE : FALSE, nullptr);
  const GdkRGBA colour = {options.bgR / 255.0, options.bgG / 255.0, options.bgB / 255.0,
                          options.bgA / 255.0};
  webkit_web_view_set_background_color(view, &colour);
  // The longest text has three 3-digit values and "1.000", well under 128 bytes.
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", options.bgR,
                options.bgG, options.bgB, options.bgA / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so this one is dropped.
  g_object_unref(provider);
}

}  // namespace

// The teardown order matters: alive false before the widget is destroyed, onShutdown before the
// call workers are stopped and joined.
Error GtkShell::run(const WindowOptions& options, Bindings& bindings, const Callbacks& callbacks) {
  // The program's texts and numbers are formatted the same whatever the desktop's locale is.
  gtk_disable_setlocale();
  // Fails without a display, before any object is built.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the display");

  // Shared by the workers, the message handler's data, WindowContext and every queued onMain
  // closure.
  auto w = std::make_shared<Window>();
  w->bindings = &bindings;
  std::vector<std::thread> workers;
  // Workers exist before any page message can be queued.
  for (size_t i = 0; i < kCallWorkers; ++i) {
    workers.emplace_back([w] {
      while (auto call = w->calls.recv()) (*call)();
    });
  }

  // An ephemeral context keeps no website data on disk.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, kScheme, serveEmbedded, nullptr, nullptr);
  // Registered as secure so WebKit treats the embedded page's origin as secure.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = frontend::bridgeScript(kTransport);
  // Top frame only, at document start, so window.velarix exists before the page's own scripts run.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Creates window.webkit.messageHandlers.velarix in the page, which the transport posts to.
  webkit_user_content_manager_register_script_message_handler(content, kHandler);
  // Heap copy of the shared_ptr as signal data; the closure's destroy notify deletes it when the
  // handler goes away with the content manager.
  auto* shared = new std::shared_ptr<Window>(w);
  g_signal_connect_data(
      content, "script-message-received::velarix", G_CALLBACK(onScriptMessage), shared,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Window>*>(data); },
      GConnectFlags(0));

  // The view takes its own references to the context and the content manager, so the local ones
  // are dropped next.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  GdkGeometry hints{};
  hints.min_width = options.minWidth;
  hints.min_height = options.minHeight;
  // Only the minimum size is applied; the other hint fields are ignored.
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  applyLook(options, w->window, w->view);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  // Closing the window destroys it, which leaves gtk_main.
  g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quitLoop(); }),
                   nullptr);
  // SIGINT and SIGTERM close the window the same way the user does.
  const guint termSource = g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        quitLoop();
        // The sources stay installed so their ids remain valid for g_source_remove after the loop.
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  const guint intSource = g_unix_signal_add(
      SIGINT,
      +[](gpointer) -> gboolean {
        quitLoop();
        return G_SOURCE_CONTINUE;
      },
      nullptr);

  webkit_web_view_load_uri(w->view, kPageUri);
  // Iconified before being shown so the window first appears minimised.
  if (options.startMinimised) gtk_window_iconify(window);
  gtk_widget_show_all(w->window);

  WindowContext context(w);
  // onStartup runs on the GTK thread, before the main loop starts.
  if (callbacks.onStartup) callbacks.onStartup(context);
  gtk_main();

  g_source_remove(termSource);
  g_source_remove(intSource);
  // Cleared first so closures still queued for the GTK thread leave the widget and view alone.
  w->alive = false;
  // The user may have destroyed the window already; destroying it here emits "destroy" again,
  // which quitLoop ignores since no loop runs.
  if (GTK_IS_WIDGET(w->window)) gtk_widget_destroy(w->window);
  if (callbacks.onShutdown) callbacks.onShutdown();
  // Closing the channel ends the workers' recv loops so the joins below return.
  w->calls.close();
  for (auto& t : workers) t.join();
  return Error();
}

}  // namespace vx::shell::gtk
