/*
 * Turns configuration into health-check options and drives the checker's passes on a fixed
 * schedule, all on the calling thread.
 */
#include "cmd/scheduler/health.h"

#include <condition_variable>
#include <mutex>

#include "upstream/upstream.h"

namespace cmd {

scheduler::HealthOptions HealthOptionsFrom(const config::Config& cfg) {
  scheduler::HealthOptions o;
  if (cfg.Scheduler.NodeTimeout > 0) o.nodeTimeout = std::chrono::seconds(cfg.Scheduler.NodeTimeout);
  o.probe = cfg.Scheduler.Probe;
  auto protocol = upstream::ParseProtocol(cfg.SOCKS5.Upstream);
  o.probeKind = protocol.ok() && *protocol != upstream::Protocol::kSocks5 ? scheduler::ProbeKind::kConnect
                                                                          : scheduler::ProbeKind::kSocks5;
  return o;
}

void startHealthCheck(std::stop_token ctx, scheduler::HealthChecker& checker,
                      std::chrono::nanoseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is false throughout, so only the due time or a stop request ends the wait,
      // and the stop check decides which it was. A stop during the wait is acted on at once, not
      // at the next tick.
      if (cv.wait_until(lock, ctx, next, [] { return false; }) || ctx.stop_requested()) return;
    }
    // With a 10 s interval, a pass due at 10 s that ends at 25 s moves `next` past 20 to 30.
    checker.Pass(ctx);
    // The next tick on the original schedule; ticks that fell due during the pass are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
  }
}

}  // namespace cmd
