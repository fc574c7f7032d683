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
  double v = std::trunc(cpu * 100);
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Sums that wrap around like the machine's adders instead of overflowing.
int64_t WrappingAdd(int64_t a, int64_t b) {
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
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::make_unique<std::mt19937_64>(static_cast<uint64_t>(ns));
}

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
  QV_ASSIGN_OR_RETURN(std::vector<models::Node> nodes, repo_->ListOnline());
  std::erase_if(nodes, [&](const models::Node& n) {
    return std::find(exclude.begin(), exclude.end(), n.NodeID) != exclude.end();
  });
  if (nodes.empty()) return ErrNoAvailableNode;

  auto none = [](const std::string& why) {
    return base::Error::WithCause(ErrNoAvailableNode.text() + ": " + why, ErrNoAvailableNode);
  };
  if (filter.nodeGroupID) {
    std::erase_if(nodes, [&](const models::Node& n) { return n.NodeGroupID != filter.nodeGroupID; });
    if (nodes.empty()) return none("node_group_id=" + std::to_string(*filter.nodeGroupID));
  }
  if (!filter.country.empty()) {
    std::erase_if(nodes, [&](const models::Node& n) { return !base::EqualFold(n.Country, filter.country); });
    if (nodes.empty()) return none("country=" + filter.country);
  }
  if (!filter.region.empty()) {
    std::erase_if(nodes, [&](const models::Node& n) { return n.Region != filter.region; });
    if (nodes.empty()) return none("region=" + filter.region);
  }
  if (!filter.requiredServices.empty()) {
    nodes = filterByUnlockStatus(std::move(nodes), filter.requiredServices);
    if (nodes.empty()) {
      std::string names;
      for (const auto& s : filter.requiredServices) names += (names.empty() ? "" : ",") + s;
      return none("service=" + names);
    }
  }

  nodes = filterByConnectionLimit(std::move(nodes));
  if (nodes.empty()) return ErrNoAvailableNode;

  if (!filter.prefer.empty()) {
    for (const auto& n : nodes) {
      if (n.NodeID == filter.prefer) return n;
    }
  }
  if (strategy_ == StrategyRandom) return selectRandom(nodes);
  if (strategy_ == StrategyLeastConnections) return selectLeastConnections(nodes);
  if (strategy_ == StrategyWeightedRoundRobin) return selectWeightedRoundRobin(nodes);
  return selectLeastLatency(nodes);
}

std::vector<models::Node> Selector::filterByUnlockStatus(std::vector<models::Node> nodes,
                                                         const std::vector<std::string>& services) const {
  std::vector<models::Node> kept;
  for (auto& node : nodes) {
    std::map<std::string, bool> unlocked;
    for (const auto& us : node.UnlockStatuses) unlocked[us.Service] = us.Unlocked;
    bool all = true;
    for (const auto& service : services) {
      auto it = unlocked.find(service);
      if (it == unlocked.end() || !it->second) {
        all = false;
        break;
      }
    }
    if (all) kept.push_back(std::move(node));
  }
  return kept;
}

std::vector<models::Node> Selector::filterByConnectionLimit(std::vector<models::Node> nodes) const {
  std::vector<models::Node> kept;
  for (auto& node : nodes) {
    int64_t load = node.CurrentConnections;
    if (auto stats = cache_->GetStats(node.NodeID)) load = stats->Connections;
    if (load < node.MaxConnections) kept.push_back(std::move(node));
  }
  return kept;
}

// The lowest CPU figure among the nodes with statistics; a node without
// statistics takes over from the current choice when its weight is greater, and
// leaves the best figure as it was.
const models::Node& Selector::selectLeastLatency(const std::vector<models::Node>& nodes) const {
  int64_t best = std::numeric_limits<int64_t>::max();
  const models::Node* choice = nullptr;
  for (const auto& node : nodes) {
    if (auto stats = cache_->GetStats(node.NodeID)) {
      int64_t value = CPUHundredths(stats->CPUUsage);
      if (value < best) {
        best = value;
        choice = &node;
      }
    } else if (choice == nullptr || node.Weight > choice->Weight) {
      choice = &node;
    }
  }
  return choice != nullptr ? *choice : nodes.front();
}

const models::Node& Selector::selectLeastConnections(const std::vector<models::Node>& nodes) const {
  const models::Node* choice = nullptr;
  int64_t least = 0;
  for (const auto& node : nodes) {
    int64_t count = node.CurrentConnections;
    if (auto stats = cache_->GetStats(node.NodeID)) count = stats->Connections;
    if (choice == nullptr || count < least) {
      choice = &node;
      least = count;
    }
  }
  return *choice;
}

const models::Node& Selector::selectWeightedRoundRobin(const std::vector<models::Node>& nodes) {
  std::unique_lock lock(mu_);
  int64_t totalWeight = 0;
  for (const auto& node : nodes) totalWeight = WrappingAdd(totalWeight, node.Weight);
  if (totalWeight == 0) return nodes.front();

  // rrIndex_ stays in [0, |totalWeight|), so rrIndex_ + 1 neither overflows nor
  // meets the one undefined remainder (INT64_MIN % -1).
  rrIndex_ = (rrIndex_ + 1) % totalWeight;
  int64_t currentWeight = 0;
  for (const auto& node : nodes) {
    currentWeight = WrappingAdd(currentWeight, node.Weight);
    if (rrIndex_ < currentWeight) return node;
  }
  return nodes.front();
}

const models::Node& Selector::selectRandom(const std::vector<models::Node>& nodes) {
  auto gen = randPool_.Get();
  std::uniform_int_distribution<size_t> pick(0, nodes.size() - 1);
  size_t i = pick(*gen);
  randPool_.Put(std::move(gen));
  return nodes[i];
}

}  // namespace scheduler
