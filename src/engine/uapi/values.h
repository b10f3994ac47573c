#pragma once
// Parsers for the value types of the configuration protocol.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/allowedips/allowed_ips.h"

namespace vx::engine::uapi {

// Decimal unsigned number of at most `bits` bits.
Result<uint64_t> parseUint(std::string_view text, int bits);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> parseBool(std::string_view text);
// An IPv4 or IPv6 prefix "addr/bits"; the host bits are cleared.
Result<IpPrefix> parsePrefix(std::string_view text);
// "addr/bits" of a stored prefix.
std::string prefixText(const IpPrefix& p);

}  // namespace vx::engine::uapi
