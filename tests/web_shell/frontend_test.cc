/*
 * Checks the embedded page assets. find answers only the exact, case-sensitive names of the page
 * files, with or without a leading slash, and gives each its MIME type and more than 100 bytes.
 * The bridge script must appear in the page before the page's own script tags.
 */
#include "shell/frontend/frontend.h"

#include <gtest/gtest.h>

namespace vx::frontend {
namespace {

TEST(Frontend, FindsOnlyThePageFiles) {
  struct Case {
    const char* path;
    const char* mime;  // nullptr: absent
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/earth-mask.js", "text/javascript; charset=utf-8"},
      {"/../src/shell/frontend/bridge.js", nullptr},
      {"/bridge.js", nullptr},
      {"/APP.JS", nullptr},
      {"/app.js/", nullptr},
  };
  for (const auto& c : cases) {
    // An absent asset tests false; bridge.js, upward paths, upper-case names and a trailing slash
    // are not served.
    auto asset = find(c.path);
    if (!c.mime) {
      EXPECT_FALSE(asset) << c.path;
      continue;
    }
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->mime, c.mime) << c.path;
    EXPECT_GT(asset->bytes.size(), 100u) << c.path;
  }
  // The earth mask script carries its image inline as a base64 PNG data URL.
  EXPECT_NE(find("/earth-mask.js")
                ->bytes.find("VELARIX_EARTH_MASK = \"data:image/png;base64,iVBORw0KGgo"),
            std::string_view::npos);
}

TEST(Frontend, BridgeComesBeforeThePageScripts) {
  // The transport expression is passed as the argument of the bridge's wrapping function, as the
  // "})(TRANSPORT_EXPR);" ending shows.
  const std::string bridge = bridgeScript("TRANSPORT_EXPR");
  EXPECT_NE(bridge.find("})(TRANSPORT_EXPR);"), std::string::npos);
  EXPECT_NE(bridge.find("'velarix'"), std::string::npos);

  const std::string page = pageWithScript(bridge);
  const auto bridgeAt = page.find("TRANSPORT_EXPR");
  ASSERT_NE(bridgeAt, std::string::npos);
  EXPECT_LT(bridgeAt, page.find("<script src=\"earth-mask.js\">"));
  EXPECT_LT(bridgeAt, page.find("<script src=\"app.js\">"));
}

}  // namespace
}  // namespace vx::frontend
