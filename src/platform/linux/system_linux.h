/*
 * Factories for the Linux system-facts and process-launching backends.
 */
#pragma once

#include <memory>

#include "platform/processes.h"
#include "platform/system.h"

namespace vx::platform {

std::unique_ptr<System> makeLinuxSystem();
std::unique_ptr<Processes> makeLinuxProcesses();

}  // namespace vx::platform
