// The background loop that checks the online nodes at a fixed interval.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "base/log.h"
#include "scheduler/scheduler.h"

namespace cmd {

// Runs one pass per interval (the first one interval after the start) until ctx
// is stopped: lists the online nodes and logs every node that fails the check.
// Passes never overlap; ticks missed during a long pass are not made up.
// Blocks the calling thread. The interval must be positive.
void startHealthCheck(std::stop_token ctx, scheduler::NodeRepository& nodeRepo,
                      scheduler::HealthChecker& checker, base::Logger& logger,
                      std::chrono::nanoseconds interval);

}  // namespace cmd
