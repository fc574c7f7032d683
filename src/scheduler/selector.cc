/*
 * Narrows a snapshot of the online nodes step by step and lets the configured strategy choose
 * among those left. The public calls differ in how they get the node list and the statistics; all
 * of them end in pick, which applies exclusions, filter conditions, the connection limit, the
 * preferred node and the strategy, in that order. The working lists hold raw pointers into the
 * snapshots, so the callers keep their shared_ptrs until pick has returned a copy of the chosen
 * node.
 */
#include "scheduler/selector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/coding.h"

namespace scheduler {
namespace {

// CPU usage in hundredths, truncated toward zero. A figure that fits no int64
// (NaN, infinities, huge values) becomes the smallest int64.
int64_t CPUHundredths(double cpu) {
  // Close figures can tie: 12.341 and 12.349 both give 1234, and selectLeastLatency then keeps the
  // earlier node.
  double v = std::trunc(cpu * 100);
  // The test is negated so that NaN, which fails both comparisons, is caught too. The upper bound
  // is exclusive because 2^63 itself does not fit, and casting an out-of-range double is
  // undefined.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Sums that wrap around like the machine's adders instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
  // Unsigned addition is defined to wrap, while signed overflow is undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

std::unique_ptr<std::mt19937_64> Selector::RandPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto g = std::move(free_.back());
      free_.pop_back();
      return g;
    }
  }
  // The lock is already released here, so seeding a new generator holds up no other caller.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::make_unique<std::mt19937_64>(static_cast<uint64_t>(ns));
}

// Generators are kept for reuse, so their number settles at the most that random picks have held
// at one time.
void Selector::RandPool::Put(std::unique_ptr<std::mt19937_64> g) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(g));
}

Selector::Selector(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache, Strategy strategy,
                   std::shared_ptr<base::Logger> logger)
    : repo_(std::move(repo)),
      cache_(std::move(cache)),
      logger_(std::move(logger)),
      strategy_(std::move(strategy)) {}

std::unique_ptr<Selector> NewSelector(std::shared_ptr<NodeRepository> repo, std::shared_ptr<NodeCache> cache,
                                      Strategy strategy, std::shared_ptr<base::Logger> logger) {
  return std::make_unique<Selector>(std::move(repo), std::move(cache), std::move(strategy),
                                    std::move(logger));
}

base::Result<models::Node> Selector::Select(std::stop_token ctx, const std::string& targetHost,
                                            int64_t targetPort,
                                            const std::vector<std::string>& requiredServices,
                                            const std::vector<std::string>& exclude) {
  Filter filter;
  filter.requiredServices = requiredServices;
  auto picked = SelectFiltered(std::move(ctx), targetHost, targetPort, filter, exclude);
  // Without targeting the error is the plain sentinel, as it always was.
  if (!picked.ok() && picked.error().Is(ErrNoAvailableNode)) return ErrNoAvailableNode;
  return picked;
}

base::Result<models::Node> Selector::SelectFiltered(std::stop_token /*ctx*/,
                                                    const std::string& /*targetHost*/, int64_t /*targetPort*/,
                                                    const Filter& filter,
                                                    const std::vector<std::string>& exclude) {
  QV_ASSIGN_OR_RETURN(const std::shared_ptr<const NodeList> online, repo_->Online());
  const std::shared_ptr<const NodeCache::StatsMap> stats = cache_->AllStats();
  return pick(*online, *stats, filter, exclude);
}

std::optional<base::Result<models::Node>> Selector::SelectFilteredNow(
    const Filter& filter, const std::vector<std::string>& exclude) {
  // Both snapshots must be at hand; a missing node list ends the call before the cache is asked.
  const std::shared_ptr<const NodeList> online = repo_->OnlineIfFresh();
  if (!online) return std::nullopt;
  const std::shared_ptr<const NodeCache::StatsMap> stats = cache_->AllStatsIfFresh();
  if (!stats) return std::nullopt;
  return pick(*online, *stats, filter, exclude);
}

base::Result<models::Node> Selector::pick(const NodeList& online, const NodeCache::StatsMap& stats,
                                          const Filter& filter, const std::vector<std::string>& exclude) {
  // The records stay in the shared list: only pointers are filtered, and the
  // chosen node alone is copied.
  Nodes nodes;
  nodes.reserve(online.size());
  for (const auto& n : online) {
    if (std::find(exclude.begin(), exclude.end(), n->NodeID) == exclude.end()) nodes.push_back(n.get());
  }
  if (nodes.empty()) return ErrNoAvailableNode;

  // The wrapped error still matches ErrNoAvailableNode, which lets Select reduce it to the plain
  // sentinel. As the conditions run in a fixed order, the text names the first one that left no
  // node, even if later ones would fail as well.
  auto none = [](const std::string& why) {
    return base::Error::WithCause(ErrNoAvailableNode.text() + ": " + why, ErrNoAvailableNode);
  };
  if (filter.nodeGroupID) {
    std::erase_if(nodes, [&](const models::Node* n) { return n->NodeGroupID != filter.nodeGroupID; });
    if (nodes.empty()) return none("node_group_id=" + std::to_string(*filter.nodeGroupID));
  }
  if (!filter.country.empty()) {
    std::erase_if(nodes, [&](const models::Node* n) { return !base::EqualFold(n->Country, filter.country); });
    if (nodes.empty()) return none("country=" + filter.country);
  }
  if (!filter.region.empty()) {
    std::erase_if(nodes, [&](const models::Node* n) { return n->Region != filter.region; });
    if (nodes.empty()) return none("region=" + filter.region);
  }
  if (!filter.requiredServices.empty()) {
    filterByUnlockStatus(nodes, filter.requiredServices);
    if (nodes.empty()) {
      std::string names;
      for (const auto& s : filter.requiredServices) names += (names.empty() ? "" : ",") + s;
      return none("service=" + names);
    }
  }

  // Each node's statistics, looked up once.
  std::vector<const models::NodeStats*> figures;
  // Built only after the filters above, which erase from nodes alone; from here on, whatever
  // removes a node must remove its figure too, or the indexes no longer match.
  figures.reserve(nodes.size());
  for (const models::Node* n : nodes) {
    auto it = stats.find(n->NodeID);
    figures.push_back(it == stats.end() ? nullptr : it->second.get());
  }
  filterByConnectionLimit(nodes, figures);
  if (nodes.empty()) return ErrNoAvailableNode;

  // Looked up after all the filters, so a preferred node that is excluded, unsuitable or full is
  // passed over and the strategy decides.
  if (!filter.prefer.empty()) {
    for (const models::Node* n : nodes) {
      if (n->NodeID == filter.prefer) return *n;
    }
  }
  if (strategy_ == StrategyRandom) return selectRandom(nodes);
  if (strategy_ == StrategyLeastConnections) return selectLeastConnections(nodes, figures);
  if (strategy_ == StrategyWeightedRoundRobin) return selectWeightedRoundRobin(nodes);
  // Least latency is also the fallback for a strategy value that matches none of the three above.
  return selectLeastLatency(nodes, figures);
}

void Selector::filterByUnlockStatus(Nodes& nodes, const std::vector<std::string>& services) {
  std::erase_if(nodes, [&](const models::Node* node) {
    for (const auto& service : services) {
      // The last entry of a service counts, as a map built from the list would keep it.
      const auto& us = node->UnlockStatuses;
      auto it = std::find_if(us.rbegin(), us.rend(),
                             [&](const models::UnlockStatus& u) { return u.Service == service; });
      // A service the node does not list counts as locked. With entries "A unlocked" and then "A
      // locked", the reverse search meets the locked one first and the node is dropped.
      if (it == us.rend() || !it->Unlocked) return true;
    }
    return false;
  });
}

// Compacts both vectors in place with one write position, which keeps the order of the nodes and
// the pairing of the indexes.
void Selector::filterByConnectionLimit(Nodes& nodes, std::vector<const models::NodeStats*>& figures) {
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int64_t load = figures[i] ? figures[i]->Connections : nodes[i]->CurrentConnections;
    // A node at its limit is out: 9 of 10 stays, 10 of 10 goes.
    if (load < nodes[i]->MaxConnections) {
      nodes[kept] = nodes[i];
      figures[kept] = figures[i];
      ++kept;
    }
  }
  nodes.resize(kept);
  figures.resize(kept);
}

// The lowest CPU figure among the nodes with statistics; a node without
// statistics takes over from the current choice when its weight is greater, and
// leaves the best figure as it was.
const models::Node& Selector::selectLeastLatency(const Nodes& nodes,
                                                 const std::vector<const models::NodeStats*>& figures) {
  int64_t best = std::numeric_limits<int64_t>::max();
  const models::Node* choice = nullptr;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const models::Node* node = nodes[i];
    // Take A with CPU 20 and weight 1, B without statistics and weight 5, then C with CPU 30. A
    // sets best to 2000, B takes over by weight, and C fails against 2000, so B wins; with CPU 10,
    // C would win.
    if (const models::NodeStats* stats = figures[i]) {
      int64_t value = CPUHundredths(stats->CPUUsage);
      if (value < best) {
        best = value;
        choice = node;
      }
    } else if (choice == nullptr || node->Weight > choice->Weight) {
      choice = node;
    }
  }
  return choice != nullptr ? *choice : *nodes.front();
}

// Expects at least one node, which pick ensures. Counts come from the same source as in
// filterByConnectionLimit, and on a tie the earlier node stays.
const models::Node& Selector::selectLeastConnections(const Nodes& nodes,
                                                     const std::vector<const models::NodeStats*>& figures) {
  const models::Node* choice = nullptr;
  int64_t least = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const int64_t count = figures[i] ? figures[i]->Connections : nodes[i]->CurrentConnections;
    if (choice == nullptr || count < least) {
      choice = nodes[i];
      least = count;
    }
  }
  return *choice;
}

// Each node owns a stretch of positions as long as its weight. Weights 3, 1 and 2 give positions
// 0-2, 3 and 4-5, so six calls in a row on the same list pick the nodes three times, once and
// twice. The position belongs to the selector, not to a list, so calls with different filters
// advance it together.
const models::Node& Selector::selectWeightedRoundRobin(const Nodes& nodes) {
  std::unique_lock lock(mu_);
  int64_t totalWeight = 0;
  for (const models::Node* node : nodes) totalWeight = WrappingAdd(totalWeight, node->Weight);
  // A zero total would make the remainder below a division by zero; the position stays where it
  // was.
  if (totalWeight == 0) return *nodes.front();

  // rrIndex_ stays in [0, |totalWeight|), so rrIndex_ + 1 neither overflows nor
  // meets the one undefined remainder (INT64_MIN % -1).
  rrIndex_ = (rrIndex_ + 1) % totalWeight;
  int64_t currentWeight = 0;
  for (const models::Node* node : nodes) {
    currentWeight = WrappingAdd(currentWeight, node->Weight);
    if (rrIndex_ < currentWeight) return *node;
  }
  // Reached with negative weights: a lone node of weight -2 moves the position from 0 to 1, which
  // is not below the running sum of -2.
  return *nodes.front();
}

const models::Node& Selector::selectRandom(const Nodes& nodes) {
  auto gen = randPool_.Get();
  // Both bounds are inclusive, hence the - 1; an empty list would wrap it to the largest size_t.
  // Weights play no part here.
  std::uniform_int_distribution<size_t> pick(0, nodes.size() - 1);
  size_t i = pick(*gen);
  randPool_.Put(std::move(gen));
  return *nodes[i];
}

}  // namespace scheduler
