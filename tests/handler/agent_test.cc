// The heartbeat's figures: stored where every instance on the database reads
// them, and what the selector makes of them under each strategy.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "cmd/scheduler/glue.h"
#include "fixture.h"
#include "scheduler/scheduler.h"

namespace apitest {
namespace {

class Figures : public BothFixture {
 protected:
  // A second instance of the service on the same database: its own handle,
  // repositories and statistics cache.
  struct Instance {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<repository::Repositories> repos;
    std::shared_ptr<cmd::DatabaseNodeCache> cache;
  };
  Instance Second(std::chrono::milliseconds maxAge) {
    auto opened = db::Database::Open(dialect(), dsn_);
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    Instance i;
    i.db = *opened;
    i.repos = std::make_shared<repository::Repositories>(repository::NewRepositories(i.db));
    i.cache = cmd::NewDatabaseNodeCache(i.repos->NodeStats, logger_, maxAge);
    return i;
  }

  void Heartbeat(const std::string& nodeID, int64_t connections, double cpu) {
    auto r = Open("POST", "/api/v1/agent/heartbeat",
                  R"({"node_id":")" + nodeID + R"(","online":true,"connections":)" +
                      std::to_string(connections) + R"(,"cpu_usage":)" + std::to_string(cpu) +
                      R"(,"memory_usage":0.5,"network_in_mbps":10.25,"network_out_mbps":3})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  models::Node AddWeighted(const std::string& nodeID, int64_t weight) {
    models::Node n = AddNode(nodeID);
    n.Weight = weight;
    EXPECT_TRUE(repos_->Node.Update(n).ok());
    return n;
  }
};
INSTANTIATE_TEST_SUITE_P(Both, Figures, kBothDialects, DialectName);

TEST_P(Figures, HeartbeatFiguresReachEveryInstanceOnTheDatabase) {
  AddNode("n1");
  const base::Time before = base::Time::Now();
  Heartbeat("n1", 7, 0.25);
  Heartbeat("ghost", 1, 0.5);  // no such node: answered, stored nowhere

  Instance other = Second(std::chrono::milliseconds(50));
  auto got = other.cache->GetStats("n1");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->NodeID, "n1");
  EXPECT_EQ(got->Connections, 7);
  EXPECT_DOUBLE_EQ(got->CPUUsage, 0.25);
  EXPECT_DOUBLE_EQ(got->MemoryUsage, 0.5);
  EXPECT_DOUBLE_EQ(got->NetworkInMbps, 10.25);
  EXPECT_DOUBLE_EQ(got->NetworkOutMbps, 3);
  EXPECT_GE(got->LastUpdate.Add(std::chrono::microseconds(1)), before);
  EXPECT_EQ(other.cache->GetStats("ghost"), nullptr);
  EXPECT_EQ(other.cache->GetAllStats().size(), 1u);
  EXPECT_EQ(Count("node_stats"), 1);

  // A later heartbeat replaces the figures; the other instance sees them once
  // its snapshot is older than its limit.
  Heartbeat("n1", 2, 0.75);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (other.cache->GetStats("n1")->Connections != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(other.cache->GetStats("n1")->Connections, 2);
  EXPECT_DOUBLE_EQ(other.cache->GetStats("n1")->CPUUsage, 0.75);
  EXPECT_TRUE(sink_->Entries("更新节点统计失败").empty());
}

// Within its limit a snapshot is not read again, but what the instance writes
// itself is in it at once, and in the database for everyone else.
TEST_P(Figures, SnapshotServesReadsAndTakesItsOwnWritesAtOnce) {
  AddNode("n1");
  AddNode("n2");
  Heartbeat("n1", 1, 0.1);
  Instance slow = Second(std::chrono::hours(1));
  ASSERT_NE(slow.cache->GetStats("n1"), nullptr);
  Heartbeat("n1", 5, 0.1);
  EXPECT_EQ(slow.cache->GetStats("n1")->Connections, 1) << "a snapshot within its limit";

  auto mine = std::make_shared<models::NodeStats>();
  mine->Connections = 9;
  mine->LastUpdate = base::Time::Now();
  ASSERT_TRUE(slow.cache->SetStats("n2", mine).ok());
  ASSERT_NE(slow.cache->GetStats("n2"), nullptr);
  EXPECT_EQ(slow.cache->GetStats("n2")->Connections, 9);
  Instance fresh = Second(std::chrono::milliseconds(0));
  ASSERT_NE(fresh.cache->GetStats("n2"), nullptr);
  EXPECT_EQ(fresh.cache->GetStats("n2")->Connections, 9);
  EXPECT_EQ(fresh.cache->GetStats("n1")->Connections, 5);
}

// The strategy of the configuration, through the selector, over nodes whose
// agents reported their load: the figures decide where they should.
TEST_P(Figures, StrategyKeySelectsOverReportedFigures) {
  AddWeighted("a", 2);
  AddWeighted("b", 1);
  AddWeighted("c", 1);
  Heartbeat("a", 1, 0.9);
  Heartbeat("b", 9, 0.2);
  Heartbeat("c", 4, 0.5);

  Instance other = Second(std::chrono::milliseconds(50));
  auto nodeRepo = std::make_shared<cmd::SchedulerNodeRepository>(other.repos->Node);
  struct Case {
    const char* strategy;
    std::vector<std::string> picks;  // in order; empty for random
  } cases[] = {
      {"least_latency", {"b", "b"}},
      {"", {"b"}},
      {"fastest", {"b"}},
      {"least_connections", {"a", "a"}},
      {"weighted_round_robin", {"a", "b", "c", "a", "a", "b", "c", "a"}},
      {"random", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("strategy \"") + c.strategy + "\"");
    auto selector = scheduler::NewSelector(nodeRepo, other.cache, scheduler::Strategy(c.strategy), logger_);
    if (c.picks.empty()) {
      std::set<std::string> seen;
      for (int i = 0; i < 300; ++i) {
        auto n = selector->Select({}, "example.org", 443, {});
        ASSERT_TRUE(n.ok()) << n.error().text();
        seen.insert(n->NodeID);
      }
      EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
      continue;
    }
    std::vector<std::string> got;
    for (size_t i = 0; i < c.picks.size(); ++i) {
      auto n = selector->Select({}, "example.org", 443, {});
      ASSERT_TRUE(n.ok()) << n.error().text();
      got.push_back(n->NodeID);
    }
    EXPECT_EQ(got, c.picks);
  }

  // New figures turn the choice: c reports the least load now.
  Heartbeat("c", 0, 0.05);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  for (const char* strategy : {"least_latency", "least_connections"}) {
    auto selector = scheduler::NewSelector(nodeRepo, other.cache, scheduler::Strategy(strategy), logger_);
    auto n = selector->Select({}, "example.org", 443, {});
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(n->NodeID, "c") << strategy;
  }
}

}  // namespace
}  // namespace apitest
