/*
 * Runs the scheduler's Redis-backed node statistics cache and session store against real servers.
 * The first test needs no Redis and checks the text form of a statistics record. The fixture's
 * tests write through one cache or store and read through another on its own connection to the
 * same database. A cache may answer from a snapshot for up to 100 ms, so the tests sleep past that
 * age before they expect the other side's write. The outage test starts a private server, because
 * it stops and restarts it.
 */
#include "cmd/scheduler/redis_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "redis_server.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// The outage test sleeps 400 ms after a restart and relies on retryAfter being shorter than that;
// raise one and the other has to follow.
std::shared_ptr<kv::Redis> Connect(int port, std::shared_ptr<base::Logger> logger, int64_t db) {
  kv::RedisOptions o;
  o.port = port;
  o.db = db;
  o.timeout = 300ms;
  o.retryAfter = 300ms;
  return std::make_shared<kv::Redis>(o, std::move(logger));
}

// NodeID stays unset here: the cache and the decoder get the id as an argument, and the tests
// check that it comes back filled in. Values such as 0.1 and 1e-7 have no exact binary form, so an
// encoding that drops digits shows.
std::shared_ptr<models::NodeStats> Stats(int64_t connections, base::Time at = base::Time::Now()) {
  auto s = std::make_shared<models::NodeStats>();
  s->CPUUsage = 12.5;
  s->MemoryUsage = 0.1;
  s->NetworkInMbps = 1e-7;
  s->NetworkOutMbps = 12345.678;
  s->Connections = connections;
  s->LastUpdate = at;
  return s;
}

TEST(NodeStatsText, RoundTripsAndRefusesWhatIsNoRecord) {
  auto s = Stats(-3, base::Time::FromUnix(1700000000, 999999999));
  auto back = cmd::DecodeNodeStats("n1", cmd::EncodeNodeStats(*s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NodeID, "n1");
  // Compared without a tolerance: the text has to carry enough digits to give back the very same
  // double.
  EXPECT_EQ(back->CPUUsage, s->CPUUsage);
  EXPECT_EQ(back->NetworkInMbps, s->NetworkInMbps);
  EXPECT_EQ(back->NetworkOutMbps, s->NetworkOutMbps);
  EXPECT_EQ(back->Connections, -3);
  EXPECT_EQ(back->LastUpdate.unix_seconds(), 1700000000);
  EXPECT_EQ(back->LastUpdate.nanos(), 999999999);
  // A record has seven fields, so three or eight are refused, as is a field that is no number. The
  // last field is the nanoseconds: 999999999 passed above, while 1000000000 and -1 lie just
  // outside the range.
  for (const char* bad :
       {"", "1 2 3", "1 2 3 4 5 6 7 8", "a 2 3 4 5 6 7", "1 2 3 4 5 6 1000000000", "1 2 3 4 5 6 -1"}) {
    EXPECT_FALSE(cmd::DecodeNodeStats("n1", bad)) << bad;
  }
}

// Two instances' caches over one Redis, as two processes of a fleet have.
class RedisStores : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp when it skips or fails, and the test body then does not run, so
    // redis_ is never used unset.
    QV_REQUIRE_REDIS();
    // Each test has a database of its own: ctest runs them at once.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Chosen by how the test's name begins. A new test that lands on a number already in use would
    // flush the other's data while it runs; redis_test.cc takes 3 on the same server.
    db_ = name.starts_with("Heartbeat") ? 5 : name.starts_with("Session") ? 6 : 7;
    redis_ = Connect(kvtest::SharedRedisPort(), logger_, db_);
    ASSERT_TRUE(redis_->Command({"FLUSHDB"}).ok());
  }
  // The lookup plays the node table: ids in known_ exist, "broken" is a failed query, anything
  // else is unknown. It holds a pointer to the fixture, so a cache must not outlive the test.
  std::shared_ptr<cmd::RedisNodeCache> Cache(std::shared_ptr<kv::Redis> redis) {
    auto known = [this](const std::string& id) -> base::Result<bool> {
      if (id == "broken") return base::Error::New("database down");
      return known_.contains(id);
    };
    return std::make_shared<cmd::RedisNodeCache>(std::move(redis), known, logger_, 100ms);
  }

  std::shared_ptr<qvtest::CaptureSink> sink_ = std::make_shared<qvtest::CaptureSink>();
  std::shared_ptr<base::Logger> logger_ = std::make_shared<base::Logger>(sink_);
  std::shared_ptr<kv::Redis> redis_;
  int64_t db_ = 0;
  std::set<std::string> known_{"n1", "n2"};
};

TEST_F(RedisStores, HeartbeatAtOneInstanceReachesTheOtherWithinTheSnapshotAge) {
  auto a = Cache(redis_);
  auto b = Cache(Connect(kvtest::SharedRedisPort(), logger_, db_));
  // This read comes before the write, so b starts out knowing of no n1; the sleep below lets that
  // answer pass the snapshot age.
  EXPECT_EQ(b->GetStats("n1"), nullptr);
  ASSERT_TRUE(a->SetStats("n1", Stats(7)).ok());
  EXPECT_EQ(a->GetStats("n1")->Connections, 7) << "the writer sees it at once";
  std::this_thread::sleep_for(150ms);
  auto seen = b->GetStats("n1");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Connections, 7);
  EXPECT_EQ(seen->NodeID, "n1");

  // A newer report elsewhere replaces this instance's own older one.
  ASSERT_TRUE(b->SetStats("n1", Stats(9)).ok());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(a->GetStats("n1")->Connections, 9);
  EXPECT_EQ(a->GetAllStats().size(), 1u);

  // Ids no node has are stored nowhere; a failing lookup is the call's error.
  EXPECT_TRUE(a->SetStats("ghost", Stats(1)).ok());
  EXPECT_FALSE(a->SetStats("broken", Stats(1)).ok());
  // Asked of Redis itself, not of a cache that might hide a stored entry. Both writes for n1 went
  // to one field, so one element is left.
  auto fields = redis_->Command({"HKEYS", std::string(cmd::kRedisNodeStatsKey)});
  ASSERT_TRUE(fields.ok());
  ASSERT_EQ(fields->elements.size(), 1u);
  EXPECT_EQ(fields->elements[0].text, "n1");
}

TEST_F(RedisStores, StatisticsOutliveAnOutageOnTheInstanceThatHasThem) {
  kvtest::RedisServer server;
  auto cache = Cache(Connect(server.port(), logger_, 0));
  ASSERT_TRUE(cache->SetStats("n1", Stats(1)).ok());
  server.Stop();
  // Past the snapshot age, so the next read cannot be served by a snapshot that is still fresh.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(cache->GetStats("n1")->Connections, 1) << "the last snapshot stands";
  EXPECT_TRUE(cache->SetStats("n2", Stats(2)).ok()) << "kept here while Redis is down";
  EXPECT_EQ(cache->GetStats("n2")->Connections, 2);
  // One entry for the whole outage, not one for each call made during it.
  EXPECT_EQ(sink_->Entries("Redis 不可用").size(), 1u);

  // Back, but empty (no persistence): what this instance holds stays until
  // someone reports something newer.
  server.Start();
  // Outlasts the client's 300 ms retry pause, so the calls below can reach the server again.
  std::this_thread::sleep_for(400ms);
  // The rounds are 150 ms apart, so each may refresh from the empty server; a refresh that simply
  // replaced the local entries would lose n2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(cache->GetStats("n2"), nullptr);
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(cache->SetStats("n2", Stats(3)).ok());
  // A new cache holds nothing of its own, so reading 3 here proves that the write reached the
  // restarted server.
  auto other = Cache(Connect(server.port(), logger_, 0));
  EXPECT_EQ(other->GetStats("n2")->Connections, 3);
}

TEST_F(RedisStores, SessionBindingIsACompareAndSetWithAnExpiry) {
  cmd::RedisSessionStore a(redis_), b(Connect(kvtest::SharedRedisPort(), logger_, db_));
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  auto row = [&](const std::string& node, int64_t ttlMs, const std::string& session = "s:1") {
    return repository::StickySession{7, session, node, now() + ttlMs};
  };
  // The star unwraps the Result, so this tests the optional inside it: the lookup worked and found
  // no binding.
  EXPECT_FALSE(*a.Find(7, "s:1", now()));
  EXPECT_TRUE(*a.Bind(row("n1", 60000), "", now()));
  auto found = b.Find(7, "s:1", now());
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->NodeID, "n1");
  // Time has passed since the bind, so slightly less than 60000 is left; 2000 ms of slack allows
  // for a slow run.
  EXPECT_NEAR(static_cast<double>((*found)->ExpiresAt - now()), 60000, 2000);

  // The cases run in order on one binding, which starts as n1. The first three leave n1 in place,
  // and the fourth names n1 as expected and so moves it to n2. Reordering them changes the
  // results.
  struct Case {
    const char* node;
    const char* expected;
    bool bound;
    const char* after;
  } cases[] = {
      {"n2", "", false, "n1"},    // b missed a's binding: a's node stands
      {"n2", "n3", false, "n1"},  // b saw another node: still not replaced
      {"n1", "", true, "n1"},     // the same node again refreshes it
      {"n2", "n1", true, "n2"},   // failover: b replaces exactly what it saw
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*b.Bind(row(c.node, 60000), c.expected, now()), c.bound) << c.node << " over " << c.expected;
    EXPECT_EQ((*a.Find(7, "s:1", now()))->NodeID, c.after);
  }
  // Other users and sessions are other keys; a ':' in a session id is just text.
  EXPECT_FALSE(*a.Find(8, "s:1", now()));
  EXPECT_FALSE(*a.Find(7, "s", now()));

  // The binding lives for its TTL after the last bind.
  EXPECT_TRUE(*a.Bind(row("n1", 300, "short"), "", now()));
  EXPECT_TRUE(*a.Find(7, "short", now()));
  std::this_thread::sleep_for(450ms);
  EXPECT_FALSE(*a.Find(7, "short", now()));
  EXPECT_TRUE(*b.Bind(row("n2", 60000, "short"), "n9", now())) << "an expired binding is no contest";
  // By now both sessions have live bindings to n2 with a minute to run, so there is nothing
  // expired to count.
  EXPECT_EQ(*a.DeleteExpired(now()), 0);
}

}  // namespace
