#include "cmd/scheduler/health.h"

#include <condition_variable>
#include <mutex>

namespace cmd {

void startHealthCheck(std::stop_token ctx, scheduler::NodeRepository& nodeRepo,
                      scheduler::HealthChecker& checker, base::Logger& logger,
                      std::chrono::nanoseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, ctx, next, [] { return false; }) || ctx.stop_requested()) return;
    }
    auto nodes = nodeRepo.ListOnline();
    if (!nodes.ok()) {
      logger.Error("获取节点列表失败", {base::Err(nodes.error())});
    } else {
      for (const auto& node : *nodes) {
        auto s = checker.Check(ctx, node);
        if (!s.ok()) logger.Warn("节点健康检查失败", {{"node_id", node.NodeID}, base::Err(s.error())});
      }
    }
    // The next tick on the original schedule; ticks that fell due during the pass are dropped.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
  }
}

}  // namespace cmd
