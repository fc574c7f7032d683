#include "db/lock.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "fixture.h"
#include "support.h"

namespace {

class AdvisoryLock : public dbtest::DbTest {
 protected:
  // Another process's pool on the same database.
  std::shared_ptr<db::Database> Other() {
    auto d = db::Database::Open(GetParam(), dsn_);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.ok() ? *d : nullptr;
  }
  static bool Held(db::AdvisoryLock& l) {
    auto h = l.Hold();
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() && *h;
  }
};
QV_DB_DIALECTS(AdvisoryLock);

constexpr int64_t kKey = 4242;

TEST_P(AdvisoryLock, OneHolderAtATimeAndTakenOverWhenItGoes) {
  auto other = Other();
  auto a = std::make_unique<db::AdvisoryLock>(db_, kKey);
  db::AdvisoryLock b(other, kKey);
  if (!pg()) {
    // One process owns a SQLite file: the lock is always this process's.
    EXPECT_TRUE(Held(*a));
    EXPECT_TRUE(Held(b));
    return;
  }
  EXPECT_TRUE(Held(*a));
  EXPECT_FALSE(Held(b));
  EXPECT_TRUE(Held(*a)) << "asking again keeps it";
  EXPECT_FALSE(Held(b));
  const size_t open = other->OpenConnections();
  EXPECT_FALSE(Held(b));
  EXPECT_EQ(other->OpenConnections(), open) << "a failed try gives its connection back";

  // Holding one key is no hindrance to another, nor to a migration.
  db::AdvisoryLock c(other, kKey + 1);
  EXPECT_TRUE(Held(c));
  EXPECT_TRUE(db::Migrate(*other).ok());

  a->Release();
  EXPECT_FALSE(a->held());
  EXPECT_TRUE(Held(b));
  EXPECT_FALSE(Held(*a));
  b.Release();
  EXPECT_TRUE(Held(*a));
  a.reset();  // the destructor lets it go
  EXPECT_TRUE(Held(b));
}

TEST_P(AdvisoryLock, ASessionThatDiesLosesTheLock) {
  if (!pg()) GTEST_SKIP() << "sessions are PostgreSQL's";
  auto other = Other();
  db::AdvisoryLock a(db_, kKey), b(other, kKey);
  ASSERT_TRUE(Held(b));
  ASSERT_FALSE(Held(a));
  // The server ends b's session (as a restart or a broken network would).
  auto killed = db_->QueryOne(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_locks WHERE locktype = 'advisory' AND granted "
      "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  ASSERT_TRUE(killed.ok()) << killed.error().text();
  ASSERT_TRUE(killed->Bool(0));
  EXPECT_TRUE(Held(a));
  EXPECT_FALSE(Held(b)) << "b finds its session gone and the lock taken";
  EXPECT_FALSE(b.held());
}

}  // namespace
