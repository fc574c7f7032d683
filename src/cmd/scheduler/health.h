// The background loop that checks the online nodes at a fixed interval.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "base/log.h"
#include "config/config.h"
#include "scheduler/scheduler.h"

namespace cmd {

// The health pass's settings from the configuration: scheduler.node_timeout
// (120 s when 0 or less), scheduler.probe, and the probe's kind from
// socks5.upstream (a SOCKS5 greeting for "socks5", also when empty or unknown;
// a TCP connection alone for "http" and "raw").
scheduler::HealthOptions HealthOptionsFrom(const config::Config& cfg);

// Runs one pass of the checker per interval (the first one interval after the
// start) until ctx is stopped. Passes never overlap; ticks missed during a long
// pass are not made up. Blocks the calling thread. The interval must be positive.
void startHealthCheck(std::stop_token ctx, scheduler::HealthChecker& checker,
                      std::chrono::nanoseconds interval);

}  // namespace cmd
