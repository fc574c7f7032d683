// The traffic records and the users' running totals, on both databases.
#include <gtest/gtest.h>

#include <thread>

#include "db/db.h"
#include "models/models.h"
#include "repository/repository.h"
#include "support.h"

namespace {

using repository::TrafficDelta;

// Each TEST_P below runs once per dialect, on a database that SetUp has just created and migrated.
// The raw SQL helpers and the repositories share db_, so a test can act through repos_ and check
// the stored rows directly.
class Traffic : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override {
    std::string dsn;
    if (GetParam() == db::Dialect::kPostgres) {
      QV_REQUIRE_PG();
      dsn = qvtest::FreshPgDatabase();
    } else {
      dsn = dir_.file("test.db");
    }
    auto opened = db::Database::Open(GetParam(), dsn);
    // Stops SetUp before *opened is dereferenced when the open failed.
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    repos_ = std::make_unique<repository::Repositories>(repository::NewRepositories(db_));
  }

  // Returns the ID found in u after Create, so it relies on Create writing the new key back into
  // its argument. EXPECT is used because gtest's ASSERT macros need a function returning void.
  uint64_t NewUser(const std::string& name, int64_t quota = 0, int64_t used = 0) {
    models::User u;
    u.Username = name;
    u.PasswordHash = "$2a$10$hash";
    u.TrafficQuota = quota;
    u.TrafficUsed = used;
    EXPECT_TRUE(repos_->User.Create(u).ok());
    return u.ID;
  }
  // Reads the column by raw SQL with no condition on deletion, so a deleted user's total can still
  // be checked. A failed query gives -1, which none of the expected totals equals.
  int64_t Used(uint64_t id) {
    auto r = db_->QueryOne("SELECT traffic_used FROM users WHERE id = ?", {id});
    return r.ok() ? r->Int(0) : -1;
  }
  // Renders the whole table as one string, such as "1 2030-01-01 1/2;", so one comparison also
  // catches extra or missing rows. The ORDER BY makes the text independent of insertion order.
  std::string Records() {
    auto rows =
        db_->Query("SELECT user_id, day, bytes_up, bytes_down FROM traffic_records ORDER BY user_id, day");
    std::string out;
    for (const auto& r : rows->rows) {
      out += std::to_string(r.Int(0)) + " " + r.Text(1) + " " + std::to_string(r.Int(2)) + "/" +
             std::to_string(r.Int(3)) + ";";
    }
    return out;
  }

  // Declared first and so destroyed last: the directory with the SQLite file outlives db_ and
  // repos_.
  qvtest::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<repository::Repositories> repos_;
};
INSTANTIATE_TEST_SUITE_P(Both, Traffic, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& p) {
                           return p.param == db::Dialect::kSQLite ? "SQLite" : "PostgreSQL";
                         });

TEST_P(Traffic, AddGrowsTotalsAndDayRecords) {
  // Created in this order because the expected Records() text below lists a, b and gone by
  // ascending ID.
  const uint64_t a = NewUser("a", 500, 10), b = NewUser("b"), gone = NewUser("gone");
  ASSERT_TRUE(repos_->User.Delete(gone).ok());
  auto first = repos_->Traffic.Add({{a, "2030-01-01", 1, 2},
                                    {a, "2030-01-02", 3, 4},
                                    {b, "2030-01-01", 5, 0},
                                    {gone, "2030-01-01", 7, 7}});
  ASSERT_TRUE(first.ok()) << first.error().text();
  // One row per live user of the batch, as the transaction left it.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].ID, a);
  EXPECT_EQ((*first)[0].TrafficQuota, 500);
  // 10 at creation, plus 1+2 and 3+4 from two days of the same batch, gives 20.
  EXPECT_EQ((*first)[0].TrafficUsed, 20);
  EXPECT_FALSE((*first)[0].ExpireAt);
  EXPECT_EQ((*first)[1].TrafficUsed, 5);

  auto second = repos_->Traffic.Add({{a, "2030-01-02", 100, 200}});
  ASSERT_TRUE(second.ok());
  // 20 from the first batch plus 100+200.
  EXPECT_EQ(Used(a), 320);
  EXPECT_EQ(Used(b), 5);
  EXPECT_EQ(Used(gone), 0) << "a deleted user's total is not touched";
  // The second batch is added to the existing row of its day: 3+100 up and 4+200 down. The deleted
  // user's bytes still get a day record.
  EXPECT_EQ(Records(), std::to_string(a) + " 2030-01-01 1/2;" + std::to_string(a) + " 2030-01-02 103/204;" +
                           std::to_string(b) + " 2030-01-01 5/0;" + std::to_string(gone) +
                           " 2030-01-01 7/7;");
  EXPECT_TRUE(repos_->Traffic.Add({})->empty());
}

TEST_P(Traffic, AFailedBatchChangesNothing) {
  const uint64_t a = NewUser("a");
  ASSERT_TRUE(repos_->Traffic.Add({{a, "2030-01-01", 1, 1}}).ok());
  // Without its unique index the upsert fails on both databases, after a's UPDATE.
  auto bad = db_->Exec("DROP INDEX idx_traffic_records_user_day");
  ASSERT_TRUE(bad.ok()) << bad.error().text();
  EXPECT_FALSE(repos_->Traffic.Add({{a, "2030-01-01", 5, 5}}).ok());
  EXPECT_EQ(Used(a), 2) << "the UPDATE was rolled back with the failed upsert";
  EXPECT_EQ(Records(), std::to_string(a) + " 2030-01-01 1/1;");
}

TEST_P(Traffic, ConcurrentIncrementsAreNotLost) {
  const uint64_t a = NewUser("a");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // All threads add to one row through the same repositories. An increment that read the total
    // and wrote it back in separate steps could lose updates here.
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = repos_->User.AddTrafficUsed(a, 3);
        EXPECT_TRUE(r.ok()) << r.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Used(a), 8 * 25 * 3);
  // Adding 0 leaves the total alone and returns the current row.
  auto row = repos_->User.AddTrafficUsed(a, 0);
  // ok() says the call worked; *row says that a live user matched.
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->TrafficUsed, 600);
  ASSERT_TRUE(repos_->User.Delete(a).ok());
  auto deleted = repos_->User.AddTrafficUsed(a, 1);
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted) << "no live row";
}

// The pairs sit on day borders: 86399 is the last second of the first day and 86400 starts the
// next. -1 must round down to the day before, not toward zero, and both 2000 and 2024 have a 29
// February.
TEST(UTCDay, CalendarDays) {
  struct {
    int64_t unix;
    const char* day;
  } cases[] = {{0, "1970-01-01"},          {86399, "1970-01-01"},       {86400, "1970-01-02"},
               {-1, "1969-12-31"},         {951782400, "2000-02-29"},   {1709251199, "2024-02-29"},
               {1709251200, "2024-03-01"}, {253402300799, "9999-12-31"}};
  for (const auto& c : cases) EXPECT_EQ(repository::UTCDay(base::Time::FromUnix(c.unix)), c.day) << c.unix;
}

}  // namespace
