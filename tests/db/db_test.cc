/*
 * Runs the database layer against real databases and checks that callers see the same behaviour
 * whichever dialect is behind it. Tests in the Database suite are written once and use Pick, with
 * the SQLite variant first and the PostgreSQL one second, where SQL or error texts differ. They
 * create their own tables under the same name, so they count on the fixture for an empty database.
 * Statement reports go to standard output, which several tests capture to check what is reported
 * and what stays out. The closing tests open databases directly, without the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "db/db.h"
#include "fixture.h"
#include "support.h"

namespace {

using db::Dialect;
using db::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// The empty subclass gives these tests a suite name of their own, so that they can be instantiated
// with their own dialects. In this namespace the bare name means the fixture; the class under test
// has to be written db::Database.
class Database : public dbtest::DbTest {};
QV_DB_DIALECTS(Database);

// Cases that only PostgreSQL can show.
class PgDatabase : public dbtest::DbTest {};
INSTANTIATE_TEST_SUITE_P(Dialects, PgDatabase, ::testing::Values(Dialect::kPostgres), dbtest::DialectName);

// Numbering counts real placeholders only, so the third item of "SELECT '?', \"?\", ?" becomes $1.
// A doubled quote does not end a literal, and a line comment ends at its newline, after which
// counting goes on with $2. For SQLite the text must come back untouched.
TEST(Rebind, NumbersPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"SELECT ?", "SELECT $1"},
      {"a = ? AND b = ?", "a = $1 AND b = $2"},
      {"SELECT '?', \"?\", ?", "SELECT '?', \"?\", $1"},
      {"SELECT 'it''s ?' || ?", "SELECT 'it''s ?' || $1"},
      {"SELECT ? -- what?\n, ?", "SELECT $1 -- what?\n, $2"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::Rebind(Dialect::kPostgres, c.in), c.want) << c.in;
    EXPECT_EQ(db::Rebind(Dialect::kSQLite, c.in), c.in);
  }
}

TEST_P(Database, EveryValueTypeRoundTripsThroughATable) {
  // The boolean is stored in a numeric column for SQLite and in a true boolean column for
  // PostgreSQL, yet Bool must read both.
  ASSERT_TRUE(
      db_->Exec(
             Pick("CREATE TABLE t (i integer, b numeric, s text, tm datetime, d real, n text)",
                  "CREATE TABLE t (i bigint, b boolean, s text, tm timestamptz, d double precision, n text)"))
          .ok());
  const std::string text = "it's \"quoted\" ? 调度中心 ✓ 🚀";
  // PostgreSQL keeps microseconds.
  const base::Time tm = base::Time::FromUnix(1700000000, pg() ? 123456000 : 123456789);
  struct Case {
    int64_t i;
    bool b;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), false}, {std::numeric_limits<int64_t>::max(), true}, {0, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t (i, b, s, tm, d, n) VALUES (?, ?, ?, ?, ?, ?)",
                          {c.i, c.b, text, tm, 0.1, db::Null{}})
                    .ok());
    // Each case uses a different i, so the lookup finds the row just inserted and not one from an
    // earlier case.
    auto row = db_->QueryOne("SELECT i, b, s, tm, d, n FROM t WHERE i = ?", {c.i});
    ASSERT_TRUE(row.ok()) << row.error().text();
    EXPECT_EQ(row->Int(0), c.i);
    EXPECT_EQ(row->Bool(1), c.b);
    EXPECT_EQ(row->Text(2), text);
    EXPECT_EQ(row->Time(3), tm);
    EXPECT_EQ(row->OptTime(3), tm);
    EXPECT_DOUBLE_EQ(row->Double(4), 0.1);
    // The plain getters turn NULL into an ordinary value: an empty text or a zero time. Callers
    // that must tell NULL from such a value need IsNull or the optional getters.
    EXPECT_TRUE(row->IsNull(5));
    EXPECT_EQ(row->Text(5), "");
    EXPECT_EQ(row->OptUint(5), std::nullopt);
    EXPECT_EQ(row->OptTime(5), std::nullopt);
    EXPECT_TRUE(row->Time(5).IsZero());
  }
}

TEST_P(Database, UnsignedMaximumAndQuotedPlaceholderReadBack) {
  // This is 18446744073709551615, about twice the int64 maximum, so it must not pass through a
  // signed value on the way and come back as -1. No table is involved, so no column type helps
  // with the conversion.
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  auto row = db_->QueryOne("SELECT ?, '?', ?", {big, std::string("x")});
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->Uint(0), big);
  EXPECT_EQ(row->OptUint(0), big);
  EXPECT_EQ(row->Text(1), "?");
  EXPECT_EQ(row->Text(2), "x");
}

// The INSERT has no RETURNING clause in either dialect, so getting hold of the generated id is up
// to Insert. The update has no WHERE and therefore counts both rows.
TEST_P(Database, InsertReturnsIdsAndExecCountsRows) {
  ASSERT_TRUE(db_->Exec(Pick("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, v text)",
                             "CREATE TABLE t (id bigserial PRIMARY KEY, v text)"))
                  .ok());
  EXPECT_EQ(*db_->Insert("INSERT INTO t (v) VALUES (?)", {std::string("a")}), 1u);
  EXPECT_EQ(*db_->Insert("INSERT INTO t (v) VALUES (?)", {std::string("b")}), 2u);
  auto r = db_->Exec("UPDATE t SET v = ?", {std::string("c")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_affected, 2);
  auto rows = db_->Query("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  EXPECT_THAT(rows->columns, ::testing::ElementsAre("id", "v"));
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[1].Uint(0), 2u);
}

TEST_P(Database, LookupWithoutRowIsNotFoundAndNotReported) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (name text)").ok());
  ::testing::internal::CaptureStdout();
  // Not finding a row is an error value to the caller, marked by ErrNotFound, but nothing is
  // printed for it. The query on a missing table below must fail without that mark and must be
  // printed.
  auto row = db_->QueryOne("SELECT name FROM t WHERE name = ?", {std::string("nobody")});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().Is(db::ErrNotFound));
  EXPECT_EQ(row.error().text(), "record not found");
  EXPECT_EQ(out, "") << "a missing row is an answer, not a failing statement";
  // A failure is told apart from a missing row.
  ::testing::internal::CaptureStdout();
  auto broken = db_->QueryOne("SELECT name FROM missing_table WHERE name = ?", {std::string("s3cret-value")});
  const std::string failed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().Is(db::ErrNotFound));
  // The report shows the statement with its ? placeholder, for PostgreSQL too, and never the bound
  // value, which could be confidential.
  EXPECT_THAT(failed, HasSubstr("[rows:0] SELECT name FROM missing_table WHERE name = ?\n"));
  EXPECT_THAT(failed,
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} .*\n\\[[0-9.]+ms\\] .*\n"));
  EXPECT_THAT(failed, Not(HasSubstr("s3cret")));
}

TEST_P(Database, FailingStatementsCarryTheDatabaseTextAndAreReported) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (name text)").ok());
  ASSERT_TRUE(db_->Exec("CREATE UNIQUE INDEX idx_t_name ON t (name)").ok());
  ASSERT_TRUE(db_->Exec("INSERT INTO t (name) VALUES (?)", {std::string("dup")}).ok());
  struct Case {
    std::string sql;
    std::string want;
  } cases[] = {
      {"INSERT INTO t (name) VALUES (?)",
       Pick("UNIQUE constraint failed: t.name",
            "duplicate key value violates unique constraint \"idx_t_name\"")},
      {"SELECT * FROM missing_table WHERE x = ?",
       Pick("no such table: missing_table", "relation \"missing_table\" does not exist")},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // Both statements get the same parameter: the first breaks the unique index with it, the
    // second fails because its table does not exist.
    auto r = db_->Exec(c.sql, {std::string("dup")});
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want));
    EXPECT_THAT(out, HasSubstr(c.want));
    EXPECT_THAT(out, HasSubstr("] " + c.sql + "\n"));
    // The value is searched for together with its quotes, because PostgreSQL's own message
    // contains "duplicate" and would match a bare dup.
    EXPECT_THAT(out, Not(HasSubstr("'dup'")));
  }
  // The pool keeps working after failures.
  EXPECT_TRUE(db_->Query("SELECT 1").ok());
}

TEST_P(PgDatabase, SlowStatementIsReported) {
  ::testing::internal::CaptureStdout();
  // Sleeping 0.25 s gives 250 ms, above the 200 ms threshold. The statement succeeds, so its
  // duration alone causes the report.
  auto r = db_->Query("SELECT pg_sleep(0.25)");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_THAT(out, HasSubstr("SLOW SQL >= 200ms"));
  EXPECT_THAT(out, HasSubstr("[rows:1] SELECT pg_sleep(0.25)"));
}

TEST_P(Database, FastSuccessfulStatementsAreNotReported) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(db_->Query("SELECT 1").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_P(Database, ManyThreadsShareThePool) {
  ASSERT_TRUE(db_->Exec(Pick("CREATE TABLE t (id integer PRIMARY KEY AUTOINCREMENT, worker integer)",
                             "CREATE TABLE t (id bigserial PRIMARY KEY, worker bigint)"))
                  .ok());
  // 8 threads with 50 inserts each must leave 400 rows and 400 distinct ids, which the final query
  // compares. A lost insert lowers the first number and a repeated id the second.
  constexpr int kThreads = 8, kInserts = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kInserts; ++i) {
        auto r = db_->Insert("INSERT INTO t (worker) VALUES (?)", {int64_t{w}});
        if (!r.ok()) {
          ADD_FAILURE() << r.error().text();
          ++failures;
        }
        // Reads are mixed in with the writes so that connections are taken and given back under
        // contention. The failure counter is atomic because the threads share it.
        if (!db_->QueryOne("SELECT count(*) FROM t").ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto n = db_->QueryOne("SELECT count(*), count(DISTINCT id) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int(0), kThreads * kInserts);
  EXPECT_EQ(n->Int(1), kThreads * kInserts);
  EXPECT_GE(db_->OpenConnections(), 1u);
}

TEST_P(Database, TransactionLeftOpenIsRolledBackBeforeReuse) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (v text)").ok());
  // The callback returns an error with its transaction still open. The row must be gone for the
  // next user, so WithConn has to clean the connection up before it is handed out again.
  auto st = db_->WithConn([](db::Conn& c) -> base::Status {
    if (auto r = c.Exec("BEGIN"); !r.ok()) return r.error();
    if (auto r = c.Exec("INSERT INTO t (v) VALUES (?)", {std::string("x")}); !r.ok()) return r.error();
    return base::Error::New("give up");
  });
  EXPECT_FALSE(st.ok());
  auto n = db_->QueryOne("SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Int(0), 0);

  // The counterpart: with a COMMIT the row stays. Its BEGIN would also fail if the same connection
  // came back with the first transaction still open.
  st = db_->WithConn([](db::Conn& c) -> base::Status {
    for (const char* sql : {"BEGIN", "INSERT INTO t (v) VALUES ('y')", "COMMIT"}) {
      if (auto r = c.Exec(sql); !r.ok()) return r.error();
    }
    return {};
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(db_->QueryOne("SELECT count(*) FROM t")->Int(0), 1);
}

TEST_P(PgDatabase, BrokenConnectionIsDropped) {
  // The callback holds its connection throughout, so the terminating query has to run on a second
  // one, and the pool must allow at least two. The client learns of the lost session only when it
  // next uses the connection, which is why Healthy is checked after a failed query.
  auto st = db_->WithConn([&](db::Conn& c) -> base::Status {
    auto pid = c.QueryOne("SELECT pg_backend_pid()");
    if (!pid.ok()) return pid.error();
    // Another pooled connection ends this one's server session.
    auto killed = db_->Query("SELECT pg_terminate_backend(?::int)", {pid->Int(0)});
    if (!killed.ok()) return killed.error();
    ::testing::internal::CaptureStdout();
    auto dead = c.Query("SELECT 1");
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(dead.ok());
    EXPECT_FALSE(c.Healthy());
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Several queries in a row, so that a dead connection put back into the pool would probably be
  // picked up and make one of them fail.
  for (int i = 0; i < 3; ++i) {
    auto r = db_->Query("SELECT 1");
    EXPECT_TRUE(r.ok()) << r.error().text();
  }
}

TEST(SQLiteOpen, ConnectionSettings) {
  qvtest::TempDir dir;
  auto d = db::Database::Open(Dialect::kSQLite, dir.file("s.db"));
  ASSERT_TRUE(d.ok()) << d.error().text();
  auto row = (*d)->QueryOne(
      "SELECT * FROM pragma_journal_mode, pragma_synchronous, pragma_foreign_keys, "
      "pragma_busy_timeout");
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->Text(0), "wal");
  EXPECT_EQ(row->Int(1), 2) << "synchronous=FULL";
  EXPECT_EQ(row->Int(2), 0) << "foreign keys off";
  EXPECT_EQ(row->Int(3), 5000);
}

// The error must come from Open itself and not from the first statement. The directory must not be
// created as a side effect.
TEST(SQLiteOpen, FileInMissingDirectoryFails) {
  qvtest::TempDir dir;
  const auto missing = dir.path() / "no-such-dir";
  auto d = db::Database::Open(Dialect::kSQLite, (missing / "proxy.db").string());
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().text(), HasSubstr("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(PostgresOpen, UnreachableServerFails) {
  // Nothing listens on port 1 of the loopback address.
  auto d = db::Database::Open(Dialect::kPostgres,
                              "host=127.0.0.1 port=1 user=postgres dbname=postgres connect_timeout=5");
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().text(), HasSubstr("127.0.0.1"));
}

}  // namespace
