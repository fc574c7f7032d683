#include "scheduler/health_checker.h"

#include "base/time.h"

namespace scheduler {
namespace {

// now - t > limit, without the overflow of a nanosecond count for times far
// apart (a record whose LastUpdate was never set is the zero time).
bool OlderThan(const base::Time& t, const base::Time& now, std::chrono::seconds limit) {
  int64_t sec = now.unix_seconds() - t.unix_seconds();
  int32_t nsec = now.nanos() - t.nanos();
  if (nsec < 0) {
    sec -= 1;
    nsec += 1000000000;
  }
  return sec > limit.count() || (sec == limit.count() && nsec > 0);
}

}  // namespace

HealthChecker::HealthChecker(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache,
                             std::shared_ptr<base::Logger> logger)
    : repo_(std::move(repo)), cache_(std::move(cache)), logger_(std::move(logger)) {}

std::unique_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<NodeRepository> repo,
                                                std::shared_ptr<NodeCache> cache,
                                                std::shared_ptr<base::Logger> logger) {
  return std::make_unique<HealthChecker>(std::move(repo), std::move(cache), std::move(logger));
}

base::Status HealthChecker::Check(std::stop_token /*ctx*/, const models::Node& node) const {
  auto stats = cache_->GetStats(node.NodeID);
  if (!stats) return base::Error::New("节点未上报状态");
  if (OlderThan(stats->LastUpdate, base::Time::Now(), kHeartbeatTimeout))
    return base::Error::New("节点心跳超时");
  if (stats->Connections < 0) return base::Error::New("节点状态异常");
  return base::Ok();
}

}  // namespace scheduler
