/*
 * Checks which node a selector returns for each strategy, and which nodes it refuses to consider.
 * Tests put nodes into the in-memory repository and, where needed, statistics into the cache, then
 * build a selector over both and compare the chosen NodeIDs. Nodes and statistics may change
 * between selections on the same selector, since it reads them again. Ties go to the earlier node
 * in the list, so the order passed to Set is part of many expectations. Two tests select from
 * several threads at once.
 */
#include "scheduler/selector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "fixtures.h"

namespace {

using schedtest::MakeNode;
using scheduler::Strategy;

struct NullSink : base::LogSink {
  void Write(std::string_view) override {}
};

class SelectorTest : public ::testing::Test {
 protected:
  // Each call gives a new selector with its own round-robin position, over the fixture's shared
  // repository and cache.
  std::unique_ptr<scheduler::Selector> Make(Strategy s) {
    return scheduler::NewSelector(repoPtr, cachePtr, s, logger);
  }

  // The NodeIDs of n selections, joined.
  std::string Picks(scheduler::Selector& sel, int n, const std::vector<std::string>& services = {}) {
    // Stops at the first failure and appends its text in angle brackets, so an error shows up in
    // the compared string instead of passing as a shorter run.
    std::string out;
    for (int i = 0; i < n; ++i) {
      auto r = sel.Select({}, "example.com", 443, services);
      if (!r.ok()) return out + "<" + r.error().text() + ">";
      out += r->NodeID;
    }
    return out;
  }

  // Stores a fresh record that replaces any earlier one for the same ID. Leaving conns out caches
  // a count of 0, which then overrides the node's own count.
  void Stats(const std::string& id, double cpu, int64_t conns = 0) {
    auto s = std::make_shared<models::NodeStats>();
    s->NodeID = id;
    s->CPUUsage = cpu;
    s->Connections = conns;
    s->LastUpdate = base::Time::Now();
    ASSERT_TRUE(cache.SetStats(id, s).ok());
  }

  std::shared_ptr<schedtest::MemoryNodeRepository> repoPtr =
      std::make_shared<schedtest::MemoryNodeRepository>();
  std::shared_ptr<schedtest::MemoryNodeCache> cachePtr = std::make_shared<schedtest::MemoryNodeCache>();
  // These references are bound from the pointers above and must stay declared after them, because
  // members are initialised in declaration order.
  schedtest::MemoryNodeRepository& repo = *repoPtr;
  schedtest::MemoryNodeCache& cache = *cachePtr;
  std::shared_ptr<base::Logger> logger = std::make_shared<base::Logger>(std::make_shared<NullSink>());
};

TEST_F(SelectorTest, WeightedRoundRobinFollowsTheWeights) {
  repo.Set({MakeNode("A", 3), MakeNode("B", 1)});
  auto sel = Make(scheduler::StrategyWeightedRoundRobin);
  // The weights 3 and 1 make a cycle of four, AABA, with B in third place; eleven picks are two
  // full cycles and AAB.
  EXPECT_EQ(Picks(*sel, 11), "AABAAABAAAB");
}

TEST_F(SelectorTest, WeightedRoundRobinWithZeroTotalTakesTheFirstAndKeepsItsPlace) {
  auto sel = Make(scheduler::StrategyWeightedRoundRobin);
  repo.Set({MakeNode("A", 0), MakeNode("B", 0)});
  EXPECT_EQ(Picks(*sel, 5), "AAAAA");
  // The position did not move: the sequence starts from its beginning.
  repo.Set({MakeNode("A", 3), MakeNode("B", 1)});
  EXPECT_EQ(Picks(*sel, 4), "AABA");
}

TEST_F(SelectorTest, WeightedRoundRobinIndexIsSharedAcrossThreads) {
  repo.Set({MakeNode("A", 3), MakeNode("B", 1)});
  auto sel = Make(scheduler::StrategyWeightedRoundRobin);
  // other counts errors and unexpected nodes, so a failed selection cannot vanish from the sums.
  std::atomic<int> a{0}, b{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto r = sel->Select({}, "", 0, {});
        if (r.ok() && r->NodeID == "A") {
          ++a;
        } else if (r.ok() && r->NodeID == "B") {
          ++b;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 1000 picks make 2000 whole cycles of four, so the split is exact whatever the
  // interleaving. A lost or repeated step of the position could upset it.
  EXPECT_EQ(a.load(), 6000);
  EXPECT_EQ(b.load(), 2000);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(SelectorTest, LeastLatencyWithoutStatisticsTakesTheFirstHighestWeight) {
  repo.Set({MakeNode("A", 100), MakeNode("B", 200), MakeNode("C", 200)});
  // An unknown name and an empty one are expected to choose just as least latency does. B and C
  // tie at 200 and B comes first.
  for (const Strategy& s : {scheduler::StrategyLeastLatency, Strategy("fastest"), Strategy("")}) {
    auto sel = Make(s);
    EXPECT_EQ(Picks(*sel, 3), "BBB") << s.str();
  }
}

TEST_F(SelectorTest, LeastLatencyWithStatistics) {
  // The first node with statistics takes over from nodes without them ...
  repo.Set({MakeNode("A", 100), MakeNode("B", 1)});
  // B wins despite weight 1 against 100: having statistics outranks weight here.
  Stats("B", 0.5);
  EXPECT_EQ(Picks(*Make(scheduler::StrategyLeastLatency), 1), "B");

  // ... and a later node without statistics takes over when its weight is greater.
  repo.Set({MakeNode("C", 100), MakeNode("D", 300)});
  Stats("C", 0.5);
  EXPECT_EQ(Picks(*Make(scheduler::StrategyLeastLatency), 1), "D");

  // Among nodes with statistics the lowest CPU figure wins; 0.505 and 0.509 are both 50.
  repo.Set({MakeNode("E", 1), MakeNode("F", 1), MakeNode("G", 1)});
  // E and F tie once the figure is cut to whole percent, so the earlier E wins; comparing the raw
  // values would choose F.
  Stats("E", 0.509);
  Stats("F", 0.505);
  Stats("G", 0.7);
  EXPECT_EQ(Picks(*Make(scheduler::StrategyLeastLatency), 1), "E");
  Stats("G", 0.49);
  EXPECT_EQ(Picks(*Make(scheduler::StrategyLeastLatency), 1), "G");
}

TEST_F(SelectorTest, LeastConnectionsTakesTheFirstSmallestCount) {
  repo.Set({MakeNode("A", 1, 1000, 5), MakeNode("B", 1, 1000, 3), MakeNode("C", 1, 1000, 3)});
  auto sel = Make(scheduler::StrategyLeastConnections);
  // B and C tie at 3. Selecting does not raise a node's count, so the second pick is B again.
  EXPECT_EQ(Picks(*sel, 2), "BB");
  Stats("C", 0, 1);  // the cached count stands in for the node's own
  EXPECT_EQ(Picks(*sel, 1), "C");
}

TEST_F(SelectorTest, ConnectionLimitIsStrict) {
  struct Case {
    // A node is kept only while current is below max. A max of 0 does not mean unlimited: 0/0 is
    // refused, and only the artificial count of -1 fits under it.
    int64_t max, current;
    bool kept;
  } cases[] = {{1000, 1000, false}, {1000, 999, true}, {1000, 1001, false}, {0, 0, false}, {0, -1, true}};
  for (const auto& c : cases) {
    repo.Set({MakeNode("X", 1, c.max, c.current)});
    auto r = Make(scheduler::StrategyLeastLatency)->Select({}, "", 0, {});
    EXPECT_EQ(r.ok(), c.kept) << c.max << "/" << c.current;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(scheduler::ErrNoAvailableNode));
    }
  }
  // Cached statistics stand in for the node's own count.
  repo.Set({MakeNode("A", 1, 10, 0), MakeNode("B", 1, 10, 0)});
  // A's own count is 0, but the cached 10 reaches its limit of 10, so A drops out before the
  // strategy compares counts.
  Stats("A", 0.1, 10);
  EXPECT_EQ(Picks(*Make(scheduler::StrategyLeastConnections), 1), "B");
}

TEST_F(SelectorTest, UnlockFilter) {
  // Takes the node by value and appends the entries in the order given, which matters when a
  // service appears twice.
  auto unlock = [](models::Node n, std::vector<std::pair<std::string, bool>> entries) {
    for (auto& [service, ok] : entries) {
      models::UnlockStatus us;
      us.Service = service;
      us.Unlocked = ok;
      n.UnlockStatuses.push_back(us);
    }
    return n;
  };
  // For a repeated service the last entry decides: C ends with true and qualifies, D ends with
  // false and does not. C has the lowest weight, so it can win only if the filter removes the
  // others.
  repo.Set({
      unlock(MakeNode("A", 9), {{"netflix", false}}),
      unlock(MakeNode("B", 9), {{"disney", true}}),
      unlock(MakeNode("C", 1), {{"netflix", false}, {"netflix", true}}),
      unlock(MakeNode("D", 9), {{"netflix", true}, {"netflix", false}}),
  });
  auto sel = Make(scheduler::StrategyLeastLatency);
  EXPECT_EQ(Picks(*sel, 1, {"netflix"}), "C");
  // Every requested service must be unlocked on the same node; B has only disney and C only
  // netflix.
  EXPECT_EQ(Picks(*sel, 1, {"netflix", "disney"}), "<没有可用的节点>");
  EXPECT_EQ(Picks(*sel, 1, {}), "A") << "no service asked: every node stays";
}

TEST_F(SelectorTest, Failures) {
  auto sel = Make(scheduler::StrategyRandom);
  auto r = sel->Select({}, "", 0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(scheduler::ErrNoAvailableNode));
  EXPECT_EQ(r.error().text(), "没有可用的节点");

  base::Error dbErr = base::Error::New("database is locked");
  // With an eligible node present, the failure below can come only from the listing, not from an
  // empty list.
  repo.Set({MakeNode("A", 1)});
  repo.Fail(dbErr);
  r = sel->Select({}, "", 0, {});
  ASSERT_FALSE(r.ok());
  // The repository's own error must come through, not be turned into ErrNoAvailableNode.
  EXPECT_TRUE(r.error().SameAs(dbErr));
}

TEST_F(SelectorTest, RandomPicksEveryEligibleNodeAndNoOther) {
  // B has a limit of 0 and so is never eligible.
  repo.Set({MakeNode("A", 1), MakeNode("B", 1, 0), MakeNode("C", 1), MakeNode("D", 1)});
  auto sel = Make(scheduler::StrategyRandom);
  std::map<std::string, int> seen;
  std::vector<std::thread> threads;
  // Guards seen, whose operator[] may insert; the selections themselves run outside the lock.
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto r = sel->Select({}, "", 0, {});
        std::lock_guard lock(mu);
        // A failure is counted under its error text, so it adds a key and breaks the size check
        // below.
        seen[r.ok() ? r->NodeID : r.error().text()]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Must come before the next line, where operator[] would insert missing keys. With 1200 even
  // draws over three nodes, one being left out by chance is practically impossible.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["A"] + seen["C"] + seen["D"], 1200);
}

}  // namespace

// The filters of a targeted choice, each applied before the strategy; the
// preferred node wins only while it qualifies.
TEST_F(SelectorTest, FilteredSelectionKeepsToGroupCountryRegionAndServices) {
  // Builds a node with exactly one unlock record, for netflix, either unlocked or not.
  auto node = [](std::string id, int64_t weight, std::string country, std::string region,
                 std::optional<uint64_t> group, bool netflix) {
    models::Node n = MakeNode(std::move(id), weight);
    n.Country = std::move(country);
    n.Region = std::move(region);
    n.NodeGroupID = group;
    n.UnlockStatuses.push_back(models::UnlockStatus{0, 0, "netflix", netflix, "", {}});
    return n;
  };
  // The weights rise from A to C, so without a filter C wins, and any other result shows that a
  // filter or the preference took effect.
  repo.Set({node("A", 100, "DE", "eu", 1, true), node("B", 200, "de", "eu-west", std::nullopt, false),
            node("C", 300, "US", "us", std::nullopt, true)});
  auto sel = Make(scheduler::StrategyLeastLatency);
  // The filter values are, in order, services, country, region, group and preferred node. Country
  // ignores case, so "de" leaves A and B, and B wins by weight. Adding region "eu" leaves A,
  // because "eu-west" is not an exact match.
  const struct {
    scheduler::Filter filter;
    std::string want;  // the node, or the error text
  } cases[] = {
      {{}, "C"},
      {{{}, "de", "", std::nullopt, ""}, "B"},
      {{{}, "De", "eu", std::nullopt, ""}, "A"},
      {{{"netflix"}, "", "", std::nullopt, ""}, "C"},
      {{{"netflix"}, "de", "", std::nullopt, ""}, "A"},
      {{{}, "", "", 1, ""}, "A"},
      {{{}, "", "", 2, ""}, "没有可用的节点: node_group_id=2"},
      {{{}, "jp", "", std::nullopt, ""}, "没有可用的节点: country=jp"},
      {{{}, "", "EU", std::nullopt, ""}, "没有可用的节点: region=EU"},  // regions compare exactly
      {{{"netflix", "disney"}, "", "", std::nullopt, ""}, "没有可用的节点: service=netflix,disney"},
      {{{}, "", "", std::nullopt, "A"}, "A"},
      {{{}, "us", "", std::nullopt, "A"}, "C"},  // the preferred node no longer qualifies
      {{{}, "", "", std::nullopt, "gone"}, "C"},
  };
  for (const auto& c : cases) {
    auto r = sel->SelectFiltered({}, "", 0, c.filter);
    // Both branches compare with want, so a node where an error was expected, or the reverse,
    // fails too.
    if (r.ok()) {
      EXPECT_EQ(r->NodeID, c.want);
    } else {
      EXPECT_TRUE(r.error().Is(scheduler::ErrNoAvailableNode));
      // The text names the condition that was asked for, after the general message.
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}
