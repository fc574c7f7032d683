// The statistics endpoints over real users, nodes and traffic records, on both databases.
#include <chrono>

#include "base/time.h"
#include "fixture.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;

// Adds two helpers to the fixture: day texts counted back from today, and traffic written straight
// through the repository.
class Stats : public BothFixture {
 protected:
  // Steps of 24 hours match whole days because the day is taken in UTC. Day(0) is today and Day(1)
  // yesterday.
  std::string Day(int daysAgo) { return repository::UTCDay(base::Time::Now().Add(-24h * daysAgo)); }
  // ASSERT_TRUE needs a function that returns void. A failed write is recorded as a test failure
  // and leaves this helper only.
  void Traffic(const std::vector<repository::TrafficDelta>& deltas) {
    auto r = repos_->Traffic.Add(deltas);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
};
INSTANTIATE_TEST_SUITE_P(Both, Stats, kBothDialects, DialectName);

// The fixture's administrator is the one user counted here. Without traffic the lists must be []
// and not null.
TEST_P(Stats, NothingYet) {
  EXPECT_EQ(
      Call("GET", "/api/v1/stats/overview").body,
      R"({"active_users":1,"online_nodes":0,"today_traffic":0,"total_nodes":0,"total_traffic":0,"total_users":1})");
  auto traffic = Call("GET", "/api/v1/stats/traffic");
  EXPECT_EQ(traffic.status, 200);
  EXPECT_EQ(traffic.body, R"({"data":[]})");
  EXPECT_EQ(Call("GET", "/api/v1/stats/traffic?user_id=" + std::to_string(adminID_)).body, R"({"data":[]})");
}

TEST_P(Stats, OverviewCountsUsersNodesAndTraffic) {
  const base::Time now = base::Time::Now();
  struct {
    const char* name;
    const char* status;
    std::optional<base::Time> expire;
  } users[] = {
      {"plain", "active", std::nullopt}, {"later", "active", now.Add(1h)},  {"gone", "active", now.Add(-1h)},
      {"off", "disabled", std::nullopt}, {"upper", "Active", std::nullopt},
  };
  // Status and expiry are set by a second write, after AddUser has made the record.
  for (const auto& u : users) {
    models::User rec = AddUser(u.name);
    rec.Status = u.status;
    rec.ExpireAt = u.expire;
    ASSERT_TRUE(repos_->User.Update(rec).ok());
  }
  const uint64_t deleted = AddUser("deleted").ID;
  ASSERT_TRUE(repos_->User.Delete(deleted).ok());
  for (const char* id : {"a", "b", "c"}) AddNode(id);
  ASSERT_TRUE(repos_->Node.UpdateStatus("a", "online", "connected").ok());
  // Node b counts as online although its other state is "disconnected": the overview goes by the
  // first of the two values.
  ASSERT_TRUE(repos_->Node.UpdateStatus("b", "online", "disconnected").ok());
  // Today is 100 + 1000 + 5 + 5 = 1110. Yesterday adds 10 and the record from 40 days ago adds 1,
  // so the total of 1121 has no 30-day limit.
  Traffic(
      {{adminID_, Day(0), 100, 1000}, {deleted, Day(0), 5, 5}, {adminID_, Day(1), 7, 3}, {2, Day(40), 1, 0}});

  // Users: the administrator, plain and later are active; gone has expired,
  // off and upper are not "active"; the deleted one counts nowhere but its traffic does.
  EXPECT_EQ(
      Call("GET", "/api/v1/stats/overview").body,
      R"({"active_users":3,"online_nodes":2,"today_traffic":1110,"total_nodes":3,"total_traffic":1121,"total_users":6})");
}

TEST_P(Stats, TrafficPerDayNewestFirstForThirtyDays) {
  const uint64_t other = AddUser("other").ID;
  // Day(29) is the oldest day inside the window, since today counts as the first of the thirty.
  // Day(30) must not show up in any answer.
  Traffic({{adminID_, Day(0), 1, 2},
           {other, Day(0), 10, 20},
           {adminID_, Day(3), 4, 8},
           {other, Day(29), 5, 6},
           {other, Day(30), 100, 100}});
  Traffic({{adminID_, Day(0), 1, 1}});  // a second flush of the same day adds up

  // Builds one entry as exact text, so the comparisons below also fix the order of keys and days.
  auto day = [&](int ago, int64_t up, int64_t down) {
    return R"({"date":")" + Day(ago) + R"(","bytes_up":)" + std::to_string(up) + R"(,"bytes_down":)" +
           std::to_string(down) + "}";
  };
  // Today sums both users and both flushes: 1 + 10 + 1 = 12 up and 2 + 20 + 1 = 23 down. Days
  // without traffic are left out, not filled with zeros.
  EXPECT_EQ(Call("GET", "/api/v1/stats/traffic").body,
            R"({"data":[)" + day(0, 12, 23) + "," + day(3, 4, 8) + "," + day(29, 5, 6) + "]}");
  EXPECT_EQ(Call("GET", "/api/v1/stats/traffic?user_id=" + std::to_string(adminID_)).body,
            R"({"data":[)" + day(0, 2, 3) + "," + day(3, 4, 8) + "]}");
  EXPECT_EQ(Call("GET", "/api/v1/stats/traffic?user_id=" + std::to_string(other)).body,
            R"({"data":[)" + day(0, 10, 20) + "," + day(29, 5, 6) + "]}");
  EXPECT_EQ(Call("GET", "/api/v1/stats/traffic?user_id=999").body, R"({"data":[]})");
  // An empty user_id is refused like any other bad number. Only leaving the parameter out selects
  // all users.
  for (const char* bad : {"abc", "-1", "", "1.5"}) {
    auto r = Call("GET", std::string("/api/v1/stats/traffic?user_id=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"无效的 ID"})") << bad;
  }
}

}  // namespace
}  // namespace apitest
