// What the node scheduler reads: the node repository and the statistics cache;
// the names of the selection strategies; the error of a failed selection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "models/models.h"

namespace scheduler {

// The name of a selection strategy. Any text is a Strategy; the four below have a
// meaning of their own and every other text selects like least_latency.
class Strategy {
 public:
  Strategy() = default;
  explicit Strategy(std::string name) : name_(std::move(name)) {}
  const std::string& str() const { return name_; }
  bool operator==(const Strategy&) const = default;

 private:
  std::string name_;
};

inline const Strategy StrategyLeastLatency{"least_latency"};
inline const Strategy StrategyLeastConnections{"least_connections"};
inline const Strategy StrategyWeightedRoundRobin{"weighted_round_robin"};
inline const Strategy StrategyRandom{"random"};

// No node qualifies for a selection.
inline const base::Error ErrNoAvailableNode = base::Error::New("没有可用的节点");

// A list of nodes shared between readers and never changed in place.
using NodeList = std::vector<std::shared_ptr<const models::Node>>;

// The nodes as the database holds them. Implementations are safe to call from
// many threads at once; calls block, except OnlineIfFresh.
class NodeRepository {
 public:
  virtual ~NodeRepository() = default;
  virtual base::Result<models::Node> FindByNodeID(const std::string& nodeID) = 0;
  // The nodes whose status is "online", each with its unlock statuses, in database order.
  virtual base::Result<std::vector<models::Node>> ListOnline() = 0;
  // The same list for a node selection: an implementation may answer from a
  // copy it keeps (and says how fresh it is); the default reads ListOnline.
  virtual base::Result<std::shared_ptr<const NodeList>> Online() {
    QV_ASSIGN_OR_RETURN(std::vector<models::Node> nodes, ListOnline());
    auto list = std::make_shared<NodeList>();
    list->reserve(nodes.size());
    for (auto& n : nodes) list->push_back(std::make_shared<const models::Node>(std::move(n)));
    return std::shared_ptr<const NodeList>(std::move(list));
  }
  // What Online would answer, when it can be answered from memory without
  // blocking; null otherwise (always, by default).
  virtual std::shared_ptr<const NodeList> OnlineIfFresh() { return nullptr; }
  virtual base::Status UpdateConnections(const std::string& nodeID, int64_t connections) = 0;
  // Sets "offline" on the online node with that id unless it was heard from at
  // or after `heardBefore` (its last heartbeat); true when it changed a row.
  virtual base::Result<bool> SetOfflineIfSilent(const std::string& nodeID, const base::Time& heardBefore) = 0;
};

// The latest statistics per node, keyed by the node's NodeID text. Records are
// shared and never changed in place: a new report replaces the record. Safe to
// call from many threads at once; an implementation over the database blocks.
class NodeCache {
 public:
  using StatsMap = std::map<std::string, std::shared_ptr<const models::NodeStats>>;
  virtual ~NodeCache() = default;
  virtual std::map<std::string, std::shared_ptr<const models::NodeStats>> GetAllStats() = 0;
  // Every record at once, shared and never changed in place. The default copies GetAllStats.
  virtual std::shared_ptr<const StatsMap> AllStats() {
    return std::make_shared<const StatsMap>(GetAllStats());
  }
  // What AllStats would answer, when it can be answered from memory without
  // blocking; null otherwise (always, by default).
  virtual std::shared_ptr<const StatsMap> AllStatsIfFresh() { return nullptr; }
  // The stored record, or null when there is none.
  virtual std::shared_ptr<const models::NodeStats> GetStats(const std::string& nodeID) = 0;
  // Stores the record under the node id, replacing any earlier one. Fails when
  // the store behind the cache does.
  virtual base::Status SetStats(const std::string& nodeID,
                                std::shared_ptr<const models::NodeStats> stats) = 0;
};

}  // namespace scheduler
