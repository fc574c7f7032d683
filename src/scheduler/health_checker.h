// HealthChecker: judges one node by the statistics it last reported.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "base/log.h"
#include "base/result.h"
#include "models/models.h"
#include "scheduler/interfaces.h"

namespace scheduler {

// A report older than this fails the check.
inline constexpr std::chrono::seconds kHeartbeatTimeout{30};

class HealthChecker {
 public:
  HealthChecker(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache,
                std::shared_ptr<base::Logger> logger);

  // Ok for a healthy node; else "节点未上报状态" (no statistics), "节点心跳超时"
  // (statistics more than 30 s old) or "节点状态异常" (a negative connection
  // count), tested in that order. ctx is not used. Safe to call from any thread.
  base::Status Check(std::stop_token ctx, const models::Node& node) const;

 private:
  std::shared_ptr<NodeRepository> repo_;  // held, not used
  std::shared_ptr<NodeCache> cache_;
  std::shared_ptr<base::Logger> logger_;  // held, not used
};

std::unique_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<NodeRepository> repo,
                                                std::shared_ptr<NodeCache> cache,
                                                std::shared_ptr<base::Logger> logger);

}  // namespace scheduler
