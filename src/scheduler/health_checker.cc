/*
 * Runs health passes that turn heartbeat ages and probe results into offline updates. Pass asks
 * the lease, lists the online nodes, probes them together, then judges each in turn; heartbeat
 * silence is decided first and skips the probe verdict. The failure counts in probeFailed_ carry
 * over from pass to pass without a lock, which is why passes must not overlap. TakeOffline hands
 * the repository a cutoff time, so a node heard from since the list was read stays online.
 */
#include "scheduler/health_checker.h"

#include <set>

#include "base/time.h"

namespace scheduler {
namespace {

// now - t > limit, without the overflow of a nanosecond count for times far
// apart (a record whose LastUpdate was never set is the zero time).
bool OlderThan(const base::Time& t, const base::Time& now, std::chrono::seconds limit) {
  // Borrows a second when the nanoseconds go negative: from 10.9 s to 41.2 s gives 31 s and -0.7
  // s, which becomes 30 s and 0.3 s, older than a limit of 30. An age of exactly the limit is not
  // older.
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
                             std::shared_ptr<base::Logger> logger, HealthOptions options)
    : repo_(std::move(repo)), cache_(std::move(cache)), logger_(std::move(logger)), options_(options) {}

std::unique_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<NodeRepository> repo,
                                                std::shared_ptr<NodeCache> cache,
                                                std::shared_ptr<base::Logger> logger, HealthOptions options) {
  return std::make_unique<HealthChecker>(std::move(repo), std::move(cache), std::move(logger), options);
}

base::Status HealthChecker::Check(std::stop_token /*ctx*/, const models::Node& node) const {
  auto stats = cache_->GetStats(node.NodeID);
  if (!stats) return base::Error::New("节点未上报状态");
  if (OlderThan(stats->LastUpdate, base::Time::Now(), kHeartbeatTimeout))
    return base::Error::New("节点心跳超时");
  if (stats->Connections < 0) return base::Error::New("节点状态异常");
  return base::Ok();
}

void HealthChecker::TakeOffline(const models::Node& node, const base::Time& heardBefore,
                                const std::string& why) {
  // Cleared before the update and whatever its outcome, so after a failed update a probed node
  // needs a full new run of failures before the next attempt.
  probeFailed_.erase(node.NodeID);
  auto changed = repo_->SetOfflineIfSilent(node.NodeID, heardBefore);
  if (!changed.ok()) {
    logger_->Error("设置节点离线失败", {{"node_id", node.NodeID}, base::Err(changed.error())});
    return;
  }
  // Not changed: a heartbeat came meanwhile, or another instance was first.
  if (*changed) logger_->Warn("节点已设为离线", {{"node_id", node.NodeID}, {"error", why}});
}

bool HealthChecker::Leading() {
  if (!lease_) return true;
  auto held = lease_->Hold();
  if (!held.ok()) logger_->Warn("健康检查锁不可用", {base::Err(held.error())});
  // A lease error gives up the lead for this pass, so the instance stays idle rather than judging
  // alongside another.
  const bool now = held.ok() && *held;
  if (now != leading_) logger_->Info(now ? "本实例负责节点健康检查" : "本实例不再负责节点健康检查");
  leading_ = now;
  return now;
}

void HealthChecker::Pass(std::stop_token ctx) {
  if (!Leading()) return;
  // Taken before the list and the probes, so it can serve as the cutoff for probe failures below.
  const base::Time start = base::Time::Now();
  auto listed = repo_->ListOnline();
  if (!listed.ok()) {
    logger_->Error("获取节点列表失败", {base::Err(listed.error())});
    return;
  }
  const std::vector<models::Node>& nodes = *listed;

  // Counts of nodes that are no longer online start afresh when they return.
  std::set<std::string> online;
  for (const auto& node : nodes) online.insert(node.NodeID);
  std::erase_if(probeFailed_, [&online](const auto& entry) { return !online.contains(entry.first); });

  std::vector<base::Status> probes;
  if (options_.probe) probes = ProbeNodes(nodes, options_.probeKind, options_.probeTimeout);
  // A stop during the probes ends the pass before any count or node changes.
  if (ctx.stop_requested()) return;

  // Read again because the probes may have blocked for a while.
  const base::Time now = base::Time::Now();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const models::Node& node = nodes[i];
    if (node.LastHeartbeat) {
      if (OlderThan(*node.LastHeartbeat, now, options_.nodeTimeout)) {
        // With a time-out of 120 s and now at 1000, a heartbeat at 870 is too old, and the update
        // holds only if none came at 880 or later.
        TakeOffline(node, now.Add(-options_.nodeTimeout), "节点心跳超时");
        continue;
      }
      // A failed check is only logged; the node still goes on to its probe verdict.
      if (auto s = Check(ctx, node); !s.ok()) {
        logger_->Warn("节点健康检查失败", {{"node_id", node.NodeID}, base::Err(s.error())});
      }
    }
    // Must come before probes[i], as probes is empty when probing is off.
    if (!options_.probe) continue;
    if (probes[i].ok()) {
      probeFailed_.erase(node.NodeID);
      continue;
    }
    const std::string why = "节点探测失败: " + probes[i].error().text();
    logger_->Warn("节点健康检查失败", {{"node_id", node.NodeID}, {"error", why}});
    // With probeFailures 3, the counts 1 and 2 only warn and the third takes the node offline.
    if (++probeFailed_[node.NodeID] >= options_.probeFailures) {
      // A heartbeat after the pass began outweighs this pass's probe.
      TakeOffline(node, start, "连续 " + std::to_string(options_.probeFailures) + " 次" + why);
    }
  }
}

}  // namespace scheduler
