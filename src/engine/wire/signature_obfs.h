#pragma once
// The eight obfuscators a signature chain is built from.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/wire/signature_chain.h"

namespace vx::engine {

// "b", "r", "rc", "rd", "t", "d", "ds", "dz".
bool isObfTag(std::string_view name);
// Builds the obfuscator of a known tag from its argument (empty when absent).
Result<std::unique_ptr<Obf>> buildObf(std::string_view name, std::string_view arg);

}  // namespace vx::engine
