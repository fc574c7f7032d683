// The pool's limits and its behaviour when the server fails: the cap and the
// wait for a free connection, idle connections closed, the PostgreSQL time-outs,
// one retry on a broken connection, and a server restarted, stopped or frozen
// under a running pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "db/db.h"
#include "fixture.h"
#include "private_pg.h"
#include "support.h"

namespace {

using db::Dialect;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test can't distort the
// measurement. Fractions of a millisecond are cut off.
milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class Pool : public dbtest::DbTest {
 protected:
  // Opens a second pool beside the fixture's db_, so OpenConnections() counts just what the test
  // itself caused. Returns null on failure, which the callers check before use.
  std::shared_ptr<db::Database> OpenWith(const db::PoolOptions& o) {
    auto d = db::Database::Open(GetParam(), dsn_, o);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return d.ok() ? *d : nullptr;
  }
};
QV_DB_DIALECTS(Pool);

class PgPool : public dbtest::DbTest {};
INSTANTIATE_TEST_SUITE_P(Dialects, PgPool, ::testing::Values(Dialect::kPostgres), dbtest::DialectName);

// `n` calls that each hold a connection for `hold`, started together; returns
// once all of them hold one.
struct Holders {
  std::vector<std::thread> threads;
  // Counts arrivals and is never lowered, so it tells how many calls have got a connection so far,
  // not how many still hold one.
  std::atomic<int> holding{0};

  // Keep n within the pool's cap: beyond it the later threads get a connection only after an
  // earlier one has let go, and the n are no longer held together. The threads keep a pointer to
  // this object and a reference to the pool, so both must outlive them.
  Holders(db::Database& d, int n, milliseconds hold) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&d, this, hold] {
        auto st = d.WithConn([&](db::Conn&) -> base::Status {
          ++holding;
          std::this_thread::sleep_for(hold);
          return {};
        });
        EXPECT_TRUE(st.ok()) << st.error().text();
      });
    }
    while (holding.load() < n) std::this_thread::sleep_for(milliseconds(5));
  }
  // Joining waits until each WithConn call has returned, and with it the connection. A Holders in
  // a block of its own therefore leaves a pool with n idle connections.
  ~Holders() {
    for (auto& t : threads) t.join();
  }
};

TEST_P(Pool, CallBeyondTheCapWaitsForAFreeConnection) {
  auto d = OpenWith({.max_open = 3});
  ASSERT_TRUE(d);
  const auto start = Clock::now();
  {
    Holders busy(*d, 3, milliseconds(800));
    EXPECT_EQ(d->OpenConnections(), 3u);
    auto r = d->Query("SELECT 1");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The clock started before the three connections were taken, so a call that really waited
    // can't finish before 800 ms; the bound leaves 100 ms of slack.
    EXPECT_GE(Since(start), milliseconds(700)) << "the fourth call ran before a connection was free";
    EXPECT_LE(d->OpenConnections(), 3u);
  }
  EXPECT_EQ(d->OpenConnections(), 3u) << "connections go back to the pool";
}

TEST_P(Pool, CallFailsWhenNoConnectionFreesWithinTheAcquireTimeOut) {
  // The service's own wait of 5 s, with one connection.
  auto d = OpenWith({.max_open = 1});
  ASSERT_TRUE(d);
  // Held longer than the 5 s wait, so no connection comes free while the query is waiting.
  Holders busy(*d, 1, milliseconds(6500));
  const auto start = Clock::now();
  auto r = d->Query("SELECT 1");
  const auto took = Since(start);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(db::ErrPoolExhausted));
  EXPECT_THAT(r.error().text(), HasSubstr("database connection pool exhausted: all 1 connections busy"));
  // The upper bound lies below the 6500 ms hold: the call ended by its own time-out and not
  // because the holder let go.
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LE(took, milliseconds(6000));
}

// Zero selects the default cap instead of removing the limit: sixteen calls get connections, and
// the seventeenth gives up after 300 ms while those are held for 1500 ms.
TEST_P(Pool, ZeroCapMeansSixteen) {
  auto d = OpenWith({.max_open = 0, .acquire_timeout = milliseconds(300)});
  ASSERT_TRUE(d);
  Holders busy(*d, 16, milliseconds(1500));
  EXPECT_EQ(d->OpenConnections(), 16u);
  auto r = d->Query("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(db::ErrPoolExhausted));
}

TEST_P(Pool, IdleConnectionsAreClosed) {
  auto d = OpenWith({.idle_timeout = milliseconds(300)});
  ASSERT_TRUE(d);
  { Holders busy(*d, 4, milliseconds(50)); }
  EXPECT_EQ(d->OpenConnections(), 4u);
  // Sessions on the server, seen from a handle of its own (the test fixture's).
  auto serverSessions = [&] {
    // Leaves out the session that asks. A failed query gives -1, which equals neither of the
    // expected counts, 4 and 0.
    auto n = db_->QueryOne(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
        "pg_backend_pid()");
    return n.ok() ? n->Int(0) : -1;
  };
  if (pg()) {
    EXPECT_EQ(serverSessions(), 4);
  }
  // The connections have been idle for a moment already when this clock starts, so the lower bound
  // below is 200 ms and not the full 300.
  const auto start = Clock::now();
  while (d->OpenConnections() > 0 && Since(start) < seconds(5)) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(d->OpenConnections(), 0u);
  EXPECT_GE(Since(start), milliseconds(200));
  if (pg()) {
    // A server process ends a little after its client has disconnected, so the count is polled for
    // up to 100 times 20 ms, about 2 s.
    for (int i = 0; i < 100 && serverSessions() != 0; ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(serverSessions(), 0) << "the server still has the sessions";
  }
  // The pool opens new ones when needed.
  EXPECT_TRUE(d->Query("SELECT 1").ok());
  EXPECT_EQ(d->OpenConnections(), 1u);
}

TEST(SQLiteFiles, NewDatabaseAndItsLogAreTheOwnersOnly) {
  qvtest::TempDir dir;
  // Under this mask a new file would normally get mode 0644, so finding 0600 shows that opening
  // the database narrows it. The mask belongs to the whole process and is put back at the end.
  const mode_t old = umask(022);
  const std::string path = dir.file("proxy.db");
  {
    auto d = db::Database::Open(Dialect::kSQLite, path);
    ASSERT_TRUE(d.ok()) << d.error().text();
    ASSERT_TRUE((*d)->Exec("CREATE TABLE t (v text)").ok());
    ASSERT_TRUE((*d)->Exec("INSERT INTO t VALUES ('x')").ok());
    // Checked while the database is open and after a write: SQLite removes the -wal and -shm files
    // when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((path + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
  // A file that exists keeps the mode its owner gave it.
  const std::string other = dir.file("kept.db");
  // SQLite takes an empty file for a new database, so Open succeeds, yet the file existed before
  // and its mode must stay.
  qvtest::WriteFile(other, "");
  ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
  ASSERT_TRUE(db::Database::Open(Dialect::kSQLite, other).ok());
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(old);
}

// ---- PostgreSQL

TEST_P(PgPool, SessionsCarryTheStatementTimeOut) {
  // db_ was opened without options, so this is the pool's default, in the form PostgreSQL prints
  // it.
  auto row = db_->QueryOne("SHOW statement_timeout");
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->Text(0), "30s");

  auto d = db::Database::Open(Dialect::kPostgres, dsn_, {.statement_timeout = milliseconds(300)});
  ASSERT_TRUE(d.ok()) << d.error().text();
  const auto start = Clock::now();
  ::testing::internal::CaptureStdout();
  auto r = (*d)->Query("SELECT pg_sleep(3)");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("canceling statement due to statement timeout"));
  EXPECT_LT(Since(start), milliseconds(2000)) << "ended by the server, not repeated";
  EXPECT_TRUE((*d)->Query("SELECT 1").ok());
  EXPECT_EQ((*d)->OpenConnections(), 1u) << "the session survives its cancelled statement";
}

TEST(PostgresOpen, SilentServerFailsAfterTheConnectTimeOut) {
  // A listener that completes the TCP handshake and never answers the startup.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system choose a free one; getsockname below reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes handshakes for queued connections by itself, so the client connects
  // although nothing here calls accept.
  ASSERT_EQ(::listen(fd, 16), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " user=x dbname=x";
  struct Case {
    std::string dsn;
    // The two windows don't overlap, 1.5 to 4 s and 4.5 to 7.5 s, so the elapsed time tells which
    // of the two time-outs was applied.
    milliseconds min, max;
  } cases[] = {
      {dsn, milliseconds(4500), milliseconds(7500)},                         // the pool's 5 s
      {dsn + " connect_timeout=2", milliseconds(1500), milliseconds(4000)},  // the string's own wins
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto d = db::Database::Open(Dialect::kPostgres, c.dsn);
    const auto took = Since(start);
    EXPECT_FALSE(d.ok()) << c.dsn;
    EXPECT_GE(took, c.min) << c.dsn;
    EXPECT_LE(took, c.max) << c.dsn;
  }
  ::close(fd);
}

TEST_P(PgPool, StatementOnABrokenConnectionIsRetriedOnceOnAFreshOne) {
  // A sequence isn't rolled back when its session dies, so it counts the runs even across the
  // broken connection.
  ASSERT_TRUE(db_->Exec("CREATE SEQUENCE runs").ok());
  // The first run ends its own session under the statement; the second finds
  // the sequence past 1 and answers.
  const char* kSql =
      "SELECT CASE WHEN nextval('runs') = 1 THEN pg_terminate_backend(pg_backend_pid()) ELSE true END";
  ::testing::internal::CaptureStdout();
  auto r = db_->Query(kSql);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(db_->QueryOne("SELECT last_value FROM runs")->Int(0), 2) << "run exactly twice";

  // Several statements on one connection are never repeated: the first may
  // have done work.
  ASSERT_TRUE(db_->Exec("SELECT setval('runs', 1, false)").ok());
  ::testing::internal::CaptureStdout();
  // The sequence was reset so that the next value is 1 again and the statement kills its session
  // once more. A repeat would succeed and leave last_value at 2.
  auto st = db_->WithConn([&](db::Conn& c) -> base::Status {
    QV_RETURN_IF_ERROR(c.Query(kSql));
    return {};
  });
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(db_->QueryOne("SELECT last_value FROM runs")->Int(0), 1);
}

TEST_P(PgPool, FrozenServerFailsTheCallWithinTheTimeOuts) {
  auto d = db::Database::Open(Dialect::kPostgres, dsn_,
                              {.connect_timeout = seconds(2), .statement_timeout = milliseconds(500)});
  ASSERT_TRUE(d.ok()) << d.error().text();
  pid_t backend = 0;
  // Wakes the stopped backend on whichever way the test is left. Declared after the pool, it is
  // destroyed first, so the backend runs again before the pool closes.
  struct Thaw {
    pid_t* pid;
    ~Thaw() {
      if (*pid > 0) ::kill(*pid, SIGCONT);
    }
  } thaw{&backend};
  base::Status st = (*d)->WithConn([&](db::Conn& c) -> base::Status {
    QV_ASSIGN_OR_RETURN(const db::Row pid, c.QueryOne("SELECT pg_backend_pid()"));
    backend = static_cast<pid_t>(pid.Int(0));
    // The signal reaches a process on this machine, so the test needs a local server whose
    // processes it may signal; otherwise the error fails the test.
    if (::kill(backend, SIGSTOP) != 0) return base::Error::New("cannot stop the backend");
    const auto start = Clock::now();
    ::testing::internal::CaptureStdout();
    auto r = c.Query("SELECT 1");
    ::testing::internal::GetCapturedStdout();
    const auto took = Since(start);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(db::ErrNoAnswer)) << r.error().text();
    }
    // A stopped backend can't enforce its own statement time-out, so the client has to give up.
    // The window surrounds 2.5 s, the sum of the 500 ms statement time-out and the 2 s connect
    // time-out.
    EXPECT_GE(took, milliseconds(2300));
    EXPECT_LE(took, milliseconds(4000));
    EXPECT_FALSE(c.Healthy()) << "a session in an unknown state is not reused";
    return {};
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  ::kill(backend, SIGCONT);
  // From here on Thaw sends nothing, as the process may end and its pid go to another one.
  backend = 0;
  // The unhealthy connection was dropped on its return, so the next query has to open a new one.
  EXPECT_EQ((*d)->OpenConnections(), 0u);
  auto r = (*d)->Query("SELECT 1");
  EXPECT_TRUE(r.ok()) << r.error().text();
}

// ---- a server of the test's own, restarted and stopped under a running pool

class PgServerLoss : public ::testing::Test {
 protected:
  // One server for the whole suite, as starting it is slow compared with a query. On failure
  // server_ stays null and error_ keeps the reason for SetUp to report.
  static void SetUpTestSuite() {
    server_ = new dbtest::PrivatePg();
    if (!server_->Start(&error_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      // Under CI a server that can't start is a failure, elsewhere a skip, so the tests don't
      // silently vanish from the automated run.
      if (std::getenv("CI") != nullptr) FAIL() << error_;
      GTEST_SKIP() << error_;
    }
  }

  // A pool with `n` idle connections.
  static std::shared_ptr<db::Database> WarmPool(size_t n) {
    auto d = db::Database::Open(Dialect::kPostgres, server_->dsn(), {.connect_timeout = seconds(2)});
    EXPECT_TRUE(d.ok()) << d.error().text();
    if (!d.ok()) return nullptr;
    { Holders busy(**d, static_cast<int>(n), milliseconds(20)); }
    // A connection in use isn't lent out twice, so n calls holding one together make the pool open
    // n.
    EXPECT_EQ((*d)->OpenConnections(), n);
    return *d;
  }

  static dbtest::PrivatePg* server_;
  static std::string error_;
};
dbtest::PrivatePg* PgServerLoss::server_ = nullptr;
std::string PgServerLoss::error_;

TEST_F(PgServerLoss, RestartedServerServesTheNextCalls) {
  auto d = WarmPool(4);
  ASSERT_TRUE(d);
  // Ends the four idle sessions while the pool still counts them as open.
  ASSERT_TRUE(server_->Restart());
  ::testing::internal::CaptureStdout();
  // Six calls are more than the four dead connections, so the loop goes past them even if each
  // call meets a different one. No call may show the caller an error.
  for (int i = 0; i < 6; ++i) {
    auto r = d->QueryOne("SELECT 1");
    EXPECT_TRUE(r.ok()) << "call " << i << ": " << r.error().text();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_LE(d->OpenConnections(), 4u);
}

TEST_F(PgServerLoss, StoppedServerFailsCallsAtOnceAndIsUsedAgainWhenBack) {
  auto d = WarmPool(3);
  ASSERT_TRUE(d);
  ASSERT_TRUE(server_->Stop());
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto r = d->Query("SELECT 1");
    EXPECT_FALSE(r.ok());
    // Allows for the 2 s connect time-out plus some slack; a call must not hang on a server that
    // is gone.
    EXPECT_LE(Since(start), milliseconds(3000)) << "call " << i;
  }
  ::testing::internal::GetCapturedStdout();
  // The three dead connections are gone from the count, and the failed attempts to open new ones
  // have left nothing in it.
  EXPECT_EQ(d->OpenConnections(), 0u);
  // Needed for the last query, and also for other tests in the suite, which share this server and
  // expect it to be running.
  ASSERT_TRUE(server_->StartServer());
  auto r = d->Query("SELECT 1");
  EXPECT_TRUE(r.ok()) << r.error().text();
}

}  // namespace
