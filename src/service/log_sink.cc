/*
 * Forwards a finished line to the program's log through logLine.
 */
#include "service/log_sink.h"

#include "state/log.h"

namespace vx::service {

void programLog(const std::string& line) { logLine(line); }

}  // namespace vx::service
