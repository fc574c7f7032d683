// HealthChecker: judges the online nodes and takes silent or unreachable ones
// offline.
//
// A node is judged by what it can show:
//   - a node whose agent reports (its row has a last heartbeat) by the age of
//     that heartbeat: older than the node time-out, and the node is set offline;
//     younger, and its reported statistics are checked (Check) and a failure is
//     logged;
//   - every online node, with the probe on, by a TCP connection (and a SOCKS5
//     greeting for SOCKS5 nodes): a node that fails the probe in `probeFailures`
//     passes in a row is set offline. A node that never sent a heartbeat (set
//     online through the API) is judged by the probe alone.
// The heartbeat time is the row's `last_heartbeat`, so every instance on one
// database judges alike; setting a node offline is conditional on that time,
// so a heartbeat that arrives meanwhile, at any instance, wins. A node goes
// back online with its next heartbeat.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "models/models.h"
#include "scheduler/interfaces.h"
#include "scheduler/probe.h"

namespace scheduler {

// A report older than this fails the check.
inline constexpr std::chrono::seconds kHeartbeatTimeout{30};

struct HealthOptions {
  // An online node whose last heartbeat is older than this is set offline.
  std::chrono::seconds nodeTimeout{120};
  // Whether each pass probes the online nodes.
  bool probe = true;
  ProbeKind probeKind = ProbeKind::kSocks5;
  // The bound on one pass's probes (they run in parallel).
  std::chrono::milliseconds probeTimeout{2000};
  // Failed probes in a row that take a node offline.
  int probeFailures = 3;
};

// Decides which instance of a fleet on one database runs the health pass, so
// that one pass per interval judges the nodes instead of one per instance.
// Called by the pass, from one thread at a time; may block.
class PassLease {
 public:
  virtual ~PassLease() = default;
  // Whether this instance is the one that runs the pass now; taken over when
  // the former holder has gone. An error counts as not holding it.
  virtual base::Result<bool> Hold() = 0;
};

class HealthChecker {
 public:
  HealthChecker(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache,
                std::shared_ptr<base::Logger> logger, HealthOptions options = {});

  // Ok for a healthy node; else "节点未上报状态" (no statistics), "节点心跳超时"
  // (statistics more than 30 s old) or "节点状态异常" (a negative connection
  // count), tested in that order. ctx is not used. Safe to call from any thread.
  base::Status Check(std::stop_token ctx, const models::Node& node) const;

  // One pass over the online nodes, as the header describes. Logs Error
  // "获取节点列表失败" when the list can't be read, Warn "节点健康检查失败"
  // (`node_id`, `error`) for each failed check or probe, and Warn "节点已设为离线"
  // (`node_id`, `error`: why) for each node it sets offline. Blocks for the
  // database and for up to one probe time-out. Passes must not overlap: one
  // caller at a time (the health-check loop).
  //
  // With a lease, the pass first asks it and does nothing unless this instance
  // holds it; the change is logged once at Info, "本实例负责节点健康检查" when it
  // is taken and "本实例不再负责节点健康检查" when it is lost (a failure to ask
  // also at Warn, "健康检查锁不可用").
  void Pass(std::stop_token ctx);

  // Sets the lease; before the first pass. Without one every pass runs.
  void SetLease(std::shared_ptr<PassLease> lease) { lease_ = std::move(lease); }

 private:
  // Asks the lease (true without one) and logs a change of holder.
  bool Leading();
  // Sets the node offline unless it was heard from at or after `heardBefore`.
  void TakeOffline(const models::Node& node, const base::Time& heardBefore, const std::string& why);

  std::shared_ptr<NodeRepository> repo_;
  std::shared_ptr<NodeCache> cache_;
  std::shared_ptr<base::Logger> logger_;
  HealthOptions options_;
  std::shared_ptr<PassLease> lease_;        // null: every pass runs
  bool leading_ = false;                    // what the lease said last; Pass only
  std::map<std::string, int> probeFailed_;  // failed probes in a row, by node id; Pass only
};

std::unique_ptr<HealthChecker> NewHealthChecker(std::shared_ptr<NodeRepository> repo,
                                                std::shared_ptr<NodeCache> cache,
                                                std::shared_ptr<base::Logger> logger,
                                                HealthOptions options = {});

}  // namespace scheduler
