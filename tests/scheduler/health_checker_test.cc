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
