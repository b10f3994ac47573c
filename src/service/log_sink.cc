#include "service/log_sink.h"

namespace vx::service {

// Bound to the program's log once the local-state library is linked in.
void programLog(const std::string&) {}

}  // namespace vx::service
