// The ledger over a real database, SQLite and PostgreSQL: sums written per user
// and day, the login and relay checks from memory, failed flushes that keep
// their sums, and the last flush at Stop.
#include "accounting/ledger.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/db.h"
#include "repository/repository.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using Verdict = accounting::Ledger::Verdict;

// Checks the ledger's memory against the database: tests count bytes in memory, flush them, then
// read the rows back through helpers that query afresh. Each test runs once per dialect on its own
// database, which SetUp opens and migrates before building the repositories and the capturing
// logger on top of it. A test creates its own ledger, as a local variable, so the ledger is gone
// before the fixture's database and logger are released.
class LedgerTest : public ::testing::TestWithParam<db::Dialect> {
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
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    ASSERT_TRUE(db::Migrate(*db_).ok());
    repos_ = std::make_unique<repository::Repositories>(repository::NewRepositories(db_));
    sink_ = std::make_shared<qvtest::CaptureSink>();
    logger_ = std::make_shared<base::Logger>(sink_);
  }

  std::unique_ptr<accounting::Ledger> NewLedger(accounting::Options o = {}) {
    return std::make_unique<accounting::Ledger>(repos_->Traffic, logger_, o);
  }
  // The returned copy carries the ID that Create filled in, which tests need for Count and Row.
  // The check is an EXPECT because a fatal ASSERT returns without a value and cannot be used in a
  // function that returns one.
  models::User NewUser(const std::string& name, int64_t quota = 0, int64_t used = 0,
                       std::optional<base::Time> expire = std::nullopt) {
    models::User u;
    u.Username = name;
    u.PasswordHash = "$2a$10$hash";
    u.TrafficQuota = quota;
    u.TrafficUsed = used;
    u.ExpireAt = expire;
    EXPECT_TRUE(repos_->User.Create(u).ok());
    return u;
  }
  // Dereferences the result unchecked, so the id must belong to an existing row.
  models::User Row(uint64_t id) { return *repos_->User.FindByID(id); }
  int64_t Used(uint64_t id) { return Row(id).TrafficUsed; }
  int64_t RecordRows() { return db_->QueryOne("SELECT count(*) FROM traffic_records")->Int(0); }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the SQLite file lives in this directory.
  qvtest::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  std::unique_ptr<repository::Repositories> repos_;
  std::shared_ptr<qvtest::CaptureSink> sink_;
  std::shared_ptr<base::Logger> logger_;
};
INSTANTIATE_TEST_SUITE_P(Both, LedgerTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& p) {
                           return p.param == db::Dialect::kSQLite ? "SQLite" : "PostgreSQL";
                         });

TEST_P(LedgerTest, ManyCountsBecomeOneWritePerUserAndDay) {
  auto ledger = NewLedger();
  std::vector<uint64_t> ids;
  for (const char* n : {"a", "b", "c"}) ids.push_back(NewUser(n).ID);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. Adding it to i
    // starts threads on different users, so that they contend for the same three sums in different
    // orders.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) ledger->Count(ids[(t + i) % 3], 3, 7);
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 5000 counts times 3 + 7 bytes is 400000, so a single lost update shows.
  EXPECT_EQ(ledger->Unwritten(), 8 * 5000 * 10);
  ASSERT_TRUE(ledger->Flush().ok());
  EXPECT_EQ(ledger->Unwritten(), 0);
  int64_t total = 0;
  for (uint64_t id : ids) total += Used(id);
  EXPECT_EQ(total, 8 * 5000 * 10);
  EXPECT_EQ(RecordRows(), 3) << "one day record per user";
  auto sums = db_->QueryOne("SELECT SUM(bytes_up), SUM(bytes_down) FROM traffic_records");
  EXPECT_EQ(sums->Int(0), 8 * 5000 * 3);
  EXPECT_EQ(sums->Int(1), 8 * 5000 * 7);
  ASSERT_TRUE(ledger->Flush().ok()) << "nothing pending is no error";
  // The empty flush must not add the previous sums a second time.
  EXPECT_EQ(total, Used(ids[0]) + Used(ids[1]) + Used(ids[2]));
}

TEST_P(LedgerTest, LoginVerdicts) {
  const base::Time now = base::Time::Now();
  struct Case {
    const char* name;
    int64_t quota, used;
    std::optional<base::Time> expire;
    // Added to the row's used figure at login: with a quota of 100 and 60 used, 40 more reach the
    // limit and 39 stay one byte below. A quota of 0 sets no limit, and expiry takes precedence
    // when both conditions hold.
    int64_t counted;  // counted by this process before the login, not yet written
    Verdict want;
  } cases[] = {
      {"plain", 0, 0, std::nullopt, 0, Verdict::kWithin},
      {"no limit", 0, int64_t{1} << 50, std::nullopt, 5, Verdict::kWithin},
      {"below", 100, 99, std::nullopt, 0, Verdict::kWithin},
      {"reached", 100, 100, std::nullopt, 0, Verdict::kQuotaExhausted},
      {"beyond", 100, 150, std::nullopt, 0, Verdict::kQuotaExhausted},
      {"reached in memory", 100, 60, std::nullopt, 40, Verdict::kQuotaExhausted},
      {"below in memory", 100, 60, std::nullopt, 39, Verdict::kWithin},
      {"expired", 0, 0, now.Add(-1s), 0, Verdict::kExpired},
      {"expired and spent", 10, 10, now.Add(-1s), 0, Verdict::kExpired},
      {"expires later", 0, 0, now.Add(1h), 0, Verdict::kWithin},
  };
  auto ledger = NewLedger();
  for (const auto& c : cases) {
    const models::User u = NewUser(c.name, c.quota, c.used, c.expire);
    if (c.counted > 0) ledger->Count(u.ID, c.counted, 0);
    EXPECT_EQ(ledger->Admit(Row(u.ID), ledger->Stamp()), c.want) << c.name;
  }
}

TEST_P(LedgerTest, ARunningRelayMeetsTheQuotaAndTheExpiry) {
  auto ledger = NewLedger();
  const models::User u = NewUser("u", 1000);
  ASSERT_EQ(ledger->Admit(Row(u.ID), ledger->Stamp()), Verdict::kWithin);
  EXPECT_EQ(ledger->Count(u.ID, 500, 400), Verdict::kWithin);
  EXPECT_EQ(ledger->Count(u.ID, 0, 99), Verdict::kWithin);
  // The running total goes 900, 999, 1000: the verdict includes the bytes just counted, and
  // reaching the quota is enough to exhaust it.
  EXPECT_EQ(ledger->Count(u.ID, 1, 0), Verdict::kQuotaExhausted);
  ASSERT_TRUE(ledger->Flush().ok());
  EXPECT_EQ(ledger->Count(u.ID, 0, 0), Verdict::kQuotaExhausted) << "the written figure holds it";

  // An administrator's change reaches running relays with the next flush.
  models::User raised = Row(u.ID);
  raised.TrafficQuota = 5000;
  ASSERT_TRUE(repos_->User.Update(raised).ok());
  // Gives the flush something to write for this user, since the raised quota is expected to arrive
  // with that write.
  ledger->Count(u.ID, 1, 0);
  ASSERT_TRUE(ledger->Flush().ok());
  EXPECT_EQ(ledger->Count(u.ID, 1, 0), Verdict::kWithin);
  models::User ended = Row(u.ID);
  ended.ExpireAt = base::Time::Now().Add(-1s);
  ASSERT_TRUE(repos_->User.Update(ended).ok());
  ledger->Count(u.ID, 1, 0);
  ASSERT_TRUE(ledger->Flush().ok());
  // Usage is now 1004 of 5000, so only the expiry can produce this verdict.
  EXPECT_EQ(ledger->Count(u.ID, 1, 0), Verdict::kExpired);
}

TEST_P(LedgerTest, ALoginRowReadBeforeAFlushDoesNotUndoIt) {
  auto ledger = NewLedger();
  const models::User u = NewUser("u", 100);
  // Must be taken before the row is read. A stamp taken after the flush would present the stale
  // row, which still says 0 used, as current.
  const uint64_t before = ledger->Stamp();
  const models::User stale = Row(u.ID);  // read, then a flush commits 60 bytes
  ledger->Count(u.ID, 60, 0);
  ASSERT_TRUE(ledger->Flush().ok());
  ASSERT_EQ(Used(u.ID), 60);
  EXPECT_EQ(ledger->Admit(stale, before), Verdict::kWithin);
  EXPECT_EQ(ledger->Count(u.ID, 40, 0), Verdict::kQuotaExhausted) << "60 written + 40, not 0 + 40";

  // A row read after the flush is the newer word: here an administrator's reset.
  ASSERT_TRUE(ledger->Flush().ok());
  // Goes past the ledger, straight to the table. The flush above left nothing pending, so the
  // reset really means 0 used.
  ASSERT_TRUE(db_->Exec("UPDATE users SET traffic_used = 0 WHERE id = ?", {u.ID}).ok());
  EXPECT_EQ(ledger->Admit(Row(u.ID), ledger->Stamp()), Verdict::kWithin);
  // Had the ledger kept its old written figure of 100, these 10 bytes would exceed the quota.
  EXPECT_EQ(ledger->Count(u.ID, 10, 0), Verdict::kWithin);
}

TEST_P(LedgerTest, AFailedFlushKeepsItsSumsForTheNext) {
  auto ledger = NewLedger();
  const models::User u = NewUser("u");
  ledger->Count(u.ID, 100, 1);
  // Only the day records go; the users table stays writable, so an unchanged traffic_used proves
  // that both writes share one transaction.
  ASSERT_TRUE(db_->Exec("DROP TABLE traffic_records").ok());
  EXPECT_FALSE(ledger->Flush().ok());
  EXPECT_EQ(Used(u.ID), 0) << "the transaction took nothing";
  EXPECT_EQ(ledger->Unwritten(), 101);
  ledger->Count(u.ID, 10, 0);  // counted while the database was away
  ASSERT_TRUE(db::Migrate(*db_).ok());
  ASSERT_TRUE(ledger->Flush().ok());
  // The 101 bytes kept from the failed flush plus the 10 counted since, each written once.
  EXPECT_EQ(Used(u.ID), 111);
  auto day = db_->QueryOne("SELECT bytes_up, bytes_down FROM traffic_records");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(day->Int(0), 110);
  EXPECT_EQ(day->Int(1), 1);
  EXPECT_EQ(ledger->Unwritten(), 0);
}

TEST_P(LedgerTest, TheFlusherWritesOnItsOwnAndStopWritesTheRest) {
  accounting::Options o;
  o.flushInterval = 50ms;
  auto ledger = NewLedger(o);
  const models::User u = NewUser("u");
  ledger->Start();
  ledger->Count(u.ID, 5, 5);
  // Polls with a generous limit instead of sleeping for one interval, so a slow machine does not
  // fail the test.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (Used(u.ID) != 10 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Used(u.ID), 10);

  // The first ledger keeps its 50ms, because NewLedger takes the options by value. An hour cannot
  // pass within the test, so the 3 bytes that turn 10 into 13 can only come from Stop.
  o.flushInterval = 1h;
  auto slow = NewLedger(o);
  slow->Start();
  slow->Count(u.ID, 1, 2);
  slow->Stop();
  EXPECT_EQ(Used(u.ID), 13);
  slow->Stop();  // a second Stop changes nothing
  EXPECT_EQ(Used(u.ID), 13);
  EXPECT_TRUE(sink_->Entries("流量统计写入失败").empty());
}

TEST_P(LedgerTest, ManyPendingUsersWakeTheFlusherEarly) {
  accounting::Options o;
  o.flushInterval = 1h;
  // With the interval at an hour, only this threshold can trigger the write; 20 distinct users
  // with one count each just reach it.
  o.flushEntries = 20;
  auto ledger = NewLedger(o);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(NewUser("u" + std::to_string(i)).ID);
  ledger->Start();
  for (uint64_t id : ids) ledger->Count(id, 1, 0);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (ledger->Unwritten() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ledger->Unwritten(), 0);
  // Read only after Unwritten has dropped to 0, which the test takes as the sign that the
  // flusher's write is complete.
  EXPECT_EQ(RecordRows(), 20);
}

}  // namespace
