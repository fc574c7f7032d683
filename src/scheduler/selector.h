// Selector: picks the backend node for a connection among the online nodes.
//
// Every call reads the online nodes through the repository's Online (a copy
// the repository keeps, or ListOnline) and the statistics through the cache's
// AllStats, keeps the nodes that unlock every required service and are below
// their connection limit, and picks one by the strategy fixed at construction.
// Select is safe to call from many threads at once: only the weighted
// round-robin position is shared, under `mu_`, and each random pick uses a
// generator that no other call holds at the time. Select and SelectFiltered
// block when their collaborators do; SelectFilteredNow never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "models/models.h"
#include "scheduler/interfaces.h"

namespace scheduler {

// What a connection asks of its node beyond being online and below its limit.
// Empty fields ask nothing.
struct Filter {
  std::vector<std::string> requiredServices;  // every one unlocked (filterByUnlockStatus)
  std::string country;                        // the node's country, ASCII case ignored
  std::string region;                         // the node's region, exactly
  std::optional<uint64_t> nodeGroupID;        // only nodes of this group
  // The node (NodeID) to take when it qualifies, ahead of the strategy: the
  // node a sticky session is bound to.
  std::string prefer;
};

class Selector {
 public:
  Selector(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache, Strategy strategy,
           std::shared_ptr<base::Logger> logger);
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // One online node that qualifies, ErrNoAvailableNode when none does, or the
  // repository's error unchanged. ctx, targetHost and targetPort are not used;
  // an empty requiredServices asks for no service. Nodes whose NodeID is in
  // `exclude` are left out before anything else (the front's nodes already
  // tried for a client, and those it has paused).
  base::Result<models::Node> Select(std::stop_token ctx, const std::string& targetHost, int64_t targetPort,
                                    const std::vector<std::string>& requiredServices,
                                    const std::vector<std::string>& exclude = {});
  // As above, with the filter's conditions applied before the connection limit
  // and the strategy. When a condition leaves no node, the error is
  // ErrNoAvailableNode (for Is) with a text that names the condition.
  base::Result<models::Node> SelectFiltered(std::stop_token ctx, const std::string& targetHost,
                                            int64_t targetPort, const Filter& filter,
                                            const std::vector<std::string>& exclude = {});
  // SelectFiltered answered from what the repository and the cache hold in
  // memory (OnlineIfFresh, AllStatsIfFresh), for a caller on an I/O thread;
  // nullopt when either would have to read its store first.
  std::optional<base::Result<models::Node>> SelectFilteredNow(const Filter& filter,
                                                              const std::vector<std::string>& exclude = {});

 private:
  using Nodes = std::vector<const models::Node*>;
  // Pseudo-random generators handed out one caller at a time; a new one, seeded
  // with the wall clock in nanoseconds, whenever none is free.
  class RandPool {
   public:
    std::unique_ptr<std::mt19937_64> Get();
    void Put(std::unique_ptr<std::mt19937_64> g);

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<std::mt19937_64>> free_;
  };

  base::Result<models::Node> pick(const NodeList& online, const NodeCache::StatsMap& stats,
                                  const Filter& filter, const std::vector<std::string>& exclude);
  // figures[i] is the statistics record of nodes[i], null when it has none.
  static void filterByUnlockStatus(Nodes& nodes, const std::vector<std::string>& services);
  static void filterByConnectionLimit(Nodes& nodes, std::vector<const models::NodeStats*>& figures);
  static const models::Node& selectLeastLatency(const Nodes& nodes,
                                                const std::vector<const models::NodeStats*>& figures);
  static const models::Node& selectLeastConnections(const Nodes& nodes,
                                                    const std::vector<const models::NodeStats*>& figures);
  const models::Node& selectWeightedRoundRobin(const Nodes& nodes);
  const models::Node& selectRandom(const Nodes& nodes);

  std::shared_ptr<NodeRepository> repo_;
  std::shared_ptr<NodeCache> cache_;
  std::shared_ptr<base::Logger> logger_;  // held; the selector writes no log line
  Strategy strategy_;
  RandPool randPool_;
  std::shared_mutex mu_;  // guards rrIndex_; only its exclusive side is used
  int64_t rrIndex_ = 0;
};

std::unique_ptr<Selector> NewSelector(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache,
                                      Strategy strategy, std::shared_ptr<base::Logger> logger);

}  // namespace scheduler
