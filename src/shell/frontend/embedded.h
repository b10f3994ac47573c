#pragma once
// The table of files built into the program (generated at build time).

#include <string_view>
#include <vector>

namespace vx::frontend {

struct EmbeddedFile {
  std::string_view name;  // relative to frontend/, e.g. "app.js"; the bridge is
                          // "../src/shell/frontend/bridge.js"
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& embeddedFiles();

}  // namespace vx::frontend
