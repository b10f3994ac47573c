#pragma once
// The window page built into the program: lookup of its files by URL path, and the bridge
// script that the shells put in front of the page's own scripts.

#include <optional>
#include <string>
#include <string_view>

namespace vx::frontend {

struct Asset {
  std::string_view bytes;
  std::string_view mime;
};

// "/", "/index.html", "index.html", "/app.js" ... Anything outside the page's files (including
// paths with "..") is absent.
std::optional<Asset> find(std::string_view path);

// The page's bridge object `window.velarix` (call(method, args) -> Promise, on(event, fn)),
// built over a shell's transport: a JavaScript expression for an object with
// send({method, args}) -> Promise<{result, error}> and listen(deliver(event, data)).
std::string bridgeScript(std::string_view transportExpression);

// index.html with a <script> element holding `script` placed before the page's own scripts.
std::string pageWithScript(std::string_view script);

}  // namespace vx::frontend
