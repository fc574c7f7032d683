#include "scheduler/health_checker.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

struct NullSink : base::LogSink {
  void Write(std::string_view) override {}
};

TEST(HealthChecker, JudgesTheCachedStatistics) {
  auto repo = std::make_shared<schedtest::MemoryNodeRepository>();
  auto cachePtr = std::make_shared<schedtest::MemoryNodeCache>();
  auto& cache = *cachePtr;
  auto logger = std::make_shared<base::Logger>(std::make_shared<NullSink>());
  auto checker = scheduler::NewHealthChecker(repo, cachePtr, logger);
  models::Node node = schedtest::MakeNode("n1", 1);

  auto status = checker->Check({}, node);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "节点未上报状态");

  struct Case {
    int64_t ageSeconds;
    int64_t connections;
    const char* want;  // nullptr: healthy
  } cases[] = {
      {0, 0, nullptr},          {29, 0, nullptr},         {31, 0, "节点心跳超时"},
      {10, -1, "节点状态异常"}, {31, -1, "节点心跳超时"}, {10, 500, nullptr},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<models::NodeStats>();
    s->NodeID = "n1";
    s->Connections = c.connections;
    s->LastUpdate = base::Time::Now().Add(-std::chrono::seconds(c.ageSeconds));
    ASSERT_TRUE(cache.SetStats("n1", s).ok());
    auto got = checker->Check({}, node);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.ageSeconds << "s " << c.connections << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.ageSeconds << "s " << c.connections;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }

  // A record whose time was never set is as stale as can be.
  auto never = std::make_shared<models::NodeStats>();
  ASSERT_TRUE(cache.SetStats("n1", never).ok());
  auto got = checker->Check({}, node);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "节点心跳超时");

  // The key is the node's NodeID text.
  models::Node other = schedtest::MakeNode("n2", 1);
  EXPECT_EQ(checker->Check({}, other).error().text(), "节点未上报状态");
}

}  // namespace

#include "../socks5/net.h"
#include "nodes.h"

namespace {

using scheduler::HealthOptions;

struct PassFixture : ::testing::Test {
  std::shared_ptr<schedtest::MemoryNodeRepository> repo = std::make_shared<schedtest::MemoryNodeRepository>();
  std::shared_ptr<schedtest::MemoryNodeCache> cache = std::make_shared<schedtest::MemoryNodeCache>();
  std::shared_ptr<qvtest::CaptureSink> sink = std::make_shared<qvtest::CaptureSink>();
  std::shared_ptr<base::Logger> logger = std::make_shared<base::Logger>(sink);

  static models::Node Node(const std::string& id, uint16_t port, std::optional<base::Time> heard) {
    models::Node n = schedtest::MakeNode(id, 1);
    n.Host = "127.0.0.1";
    n.Port = port;
    n.LastHeartbeat = heard;
    return n;
  }
  std::string StatusOf(const std::string& id) {
    auto n = repo->FindByNodeID(id);
    return n.ok() ? n->Status : "missing";
  }
  // node_id -> error of each line with that message, in order.
  std::vector<std::pair<std::string, std::string>> Lines(const char* msg) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& o : sink->Entries(msg)) {
      out.emplace_back(o.at("node_id").as_string(), o.at("error").as_string());
    }
    return out;
  }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A node whose agent reports is judged by its heartbeat's age, and by its
// statistics while the heartbeat is recent; a node set online through the API
// is left to the probe.
TEST_F(PassFixture, HeartbeatAgeTakesSilentNodesOffline) {
  const base::Time now = base::Time::Now();
  repo->Set({Node("silent", 1, now.Add(-std::chrono::seconds(10))), Node("recent", 1, now),
             Node("unreported", 1, now), Node("api", 1, std::nullopt)});
  auto fresh = std::make_shared<models::NodeStats>();
  fresh->LastUpdate = now;
  ASSERT_TRUE(cache->SetStats("recent", fresh).ok());
  HealthOptions o;
  o.nodeTimeout = std::chrono::seconds(5);
  o.probe = false;
  auto checker = scheduler::NewHealthChecker(repo, cache, logger, o);

  checker->Pass({});
  EXPECT_EQ(StatusOf("silent"), "offline");
  EXPECT_EQ(StatusOf("recent"), "online");
  EXPECT_EQ(StatusOf("unreported"), "online");
  EXPECT_EQ(StatusOf("api"), "online");
  EXPECT_EQ(Lines("节点已设为离线"), (Pairs{{"silent", "节点心跳超时"}}));
  EXPECT_EQ(Lines("节点健康检查失败"), (Pairs{{"unreported", "节点未上报状态"}}));
  for (const auto& o : sink->Entries("节点已设为离线")) EXPECT_EQ(o.at("level").as_string(), "warn");

  // The next pass no longer sees the offline node.
  checker->Pass({});
  EXPECT_EQ(Lines("节点已设为离线").size(), 1u);
}

// Three failed probes in a row take a node offline; a good probe in between
// starts the count again; a live node is never touched.
TEST_F(PassFixture, ThreeFailedProbesInARowTakeANodeOffline) {
  nettest::Backend live([](int) {});
  schedtest::RefusedPort refusing;
  const uint16_t closed = refusing.port();
  repo->Set({Node("dead", closed, std::nullopt), Node("live", live.port(), std::nullopt),
             Node("flaky", closed, std::nullopt)});
  // Points flaky at another port, the other nodes as they stand.
  auto moveFlaky = [&](uint16_t port) {
    auto d = repo->FindByNodeID("dead");
    repo->Set({*d, Node("live", live.port(), std::nullopt), Node("flaky", port, std::nullopt)});
  };
  HealthOptions o;
  o.probeKind = scheduler::ProbeKind::kConnect;
  o.probeTimeout = std::chrono::milliseconds(500);
  auto checker = scheduler::NewHealthChecker(repo, cache, logger, o);

  // Passes 1 and 2: both failing nodes stay online.
  checker->Pass({});
  checker->Pass({});
  EXPECT_EQ(StatusOf("dead"), "online");
  EXPECT_EQ(StatusOf("flaky"), "online");
  // flaky answers once.
  moveFlaky(live.port());
  checker->Pass({});
  EXPECT_EQ(StatusOf("dead"), "offline");
  EXPECT_EQ(StatusOf("flaky"), "online");
  const std::string refused =
      "节点探测失败: dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused";
  EXPECT_EQ(Lines("节点已设为离线"), (Pairs{{"dead", "连续 3 次" + refused}}));

  // flaky fails again: two more passes keep it online, the third does not.
  moveFlaky(closed);
  checker->Pass({});
  checker->Pass({});
  EXPECT_EQ(StatusOf("flaky"), "online");
  checker->Pass({});
  EXPECT_EQ(StatusOf("flaky"), "offline");
  EXPECT_EQ(StatusOf("live"), "online");

  int deadWarn = 0, liveWarn = 0;
  for (const auto& [id, err] : Lines("节点健康检查失败")) {
    if (id == "live") ++liveWarn;
    if (id == "dead") {
      ++deadWarn;
      EXPECT_EQ(err, refused);
    }
  }
  EXPECT_EQ(deadWarn, 3);
  EXPECT_EQ(liveWarn, 0);
}

}  // namespace

namespace {

// Answers Hold from a script, one entry per call (nullopt: the database failed).
struct ScriptedLease : scheduler::PassLease {
  std::vector<std::optional<bool>> answers;
  size_t next = 0;
  base::Result<bool> Hold() override {
    const auto a = answers.at(next++);
    if (!a) return base::Error::New("connection refused");
    return *a;
  }
};

// With a lease, only the holder's passes act, and each change of holder is
// logged once; a failure to ask counts as losing it.
TEST_F(PassFixture, LeaseDecidesWhetherThePassRuns) {
  auto lease = std::make_shared<ScriptedLease>();
  lease->answers = {false, true, true, std::nullopt, false, true};
  HealthOptions o;
  o.nodeTimeout = std::chrono::seconds(5);
  o.probe = false;
  auto checker = scheduler::NewHealthChecker(repo, cache, logger, o);
  checker->SetLease(lease);

  std::vector<bool> acted;
  for (size_t i = 0; i < lease->answers.size(); ++i) {
    repo->Set({Node("silent", 1, base::Time::Now().Add(-std::chrono::seconds(10)))});
    checker->Pass({});
    acted.push_back(StatusOf("silent") == "offline");
  }
  EXPECT_EQ(acted, (std::vector<bool>{false, true, true, false, false, true}));

  std::vector<std::string> changes;
  for (const auto& e : sink->All()) {
    const std::string msg(e.at("msg").as_string());
    if (msg.find("节点健康检查") != std::string::npos && msg.starts_with("本实例")) {
      EXPECT_EQ(e.at("level").as_string(), "info");
      changes.push_back(msg);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"本实例负责节点健康检查", "本实例不再负责节点健康检查",
                                               "本实例负责节点健康检查"}));
  ASSERT_EQ(sink->Entries("健康检查锁不可用").size(), 1u);
  EXPECT_EQ(sink->Entries("健康检查锁不可用")[0].at("level").as_string(), "warn");
}

}  // namespace
