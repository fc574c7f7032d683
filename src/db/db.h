// The data-access layer: one interface over SQLite and PostgreSQL.
//
// Statements are written with `?` for every bound value; on PostgreSQL they are
// renumbered $1, $2, ... before they are sent (a `?` inside a quoted literal, a
// quoted name or a comment stays). Values are always bound, never spliced into
// the text. Every result cell comes back as nullable text and is read with the
// typed getters of Row.
//
// Every statement that fails and every statement slower than 200 ms is reported
// as plain text on standard output: the local time, the elapsed milliseconds,
// the row count, the error and the statement with its `?` placeholders. Bound
// values are never printed. A QueryOne that finds no row is an answer, not a
// failure: it returns ErrNotFound and is not reported, so unknown user names
// cost no output.
//
// A Database is a pool of connections shared by all threads, at most
// PoolOptions::max_open of them: a call takes an idle connection, opens a new
// one while below the cap, or waits for one to come back. A Conn is used by one
// thread at a time. Every call blocks (on the pool, the file or the network):
// never call one on an I/O thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace db {

enum class Dialect { kSQLite, kPostgres };

struct Null {};

// A bound value. SQLite: integers and booleans (0/1) as integers, a uint64_t
// above INT64_MAX as its two's complement, times as base::FormatDB text.
// PostgreSQL: every value as a text parameter (booleans "true"/"false", times in
// RFC 3339), Null as a NULL parameter.
using Value = std::variant<Null, int64_t, uint64_t, double, bool, std::string, base::Time>;

// One result row. Getters take the column's position; a NULL cell reads as the
// zero value of the type (empty text, 0, false, the zero time).
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cells) : cells_(std::move(cells)) {}

  size_t size() const { return cells_.size(); }
  bool IsNull(size_t i) const { return !cells_.at(i).has_value(); }
  const std::string& Text(size_t i) const;
  int64_t Int(size_t i) const;
  uint64_t Uint(size_t i) const;
  double Double(size_t i) const;
  bool Bool(size_t i) const;
  base::Time Time(size_t i) const;
  std::optional<uint64_t> OptUint(size_t i) const;
  std::optional<base::Time> OptTime(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cells_;
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

struct ExecResult {
  int64_t rows_affected = 0;
};

// The error of a QueryOne that found no row (and of repository updates whose row
// is gone). Callers tell a missing row from a database failure with
// `err.Is(db::ErrNotFound)`; every other error means the database failed.
inline const base::Error ErrNotFound = base::Error::New("record not found");
// The cause of a call that found every connection of the pool busy for the
// whole acquire time-out.
inline const base::Error ErrPoolExhausted = base::Error::New("database connection pool exhausted");
// The cause of a PostgreSQL call whose server did not answer within the
// statement time-out plus the connect time-out (a frozen server or network);
// the connection is dropped.
inline const base::Error ErrNoAnswer = base::Error::New("database server did not answer");

// The limits of a pool. The defaults are the service's.
struct PoolOptions {
  // Connections open at once, idle ones included; 0 counts as the default.
  size_t max_open = 16;
  // How long a call waits for a free connection before it fails with ErrPoolExhausted.
  std::chrono::milliseconds acquire_timeout{5000};
  // An idle connection unused for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(5)};
  // PostgreSQL: the connect time-out (libpq's connect_timeout, whole seconds,
  // at least 2) and the server's statement_timeout. A call whose server sends
  // nothing for the sum of both fails with ErrNoAnswer.
  std::chrono::seconds connect_timeout{5};
  std::chrono::milliseconds statement_timeout{30000};
};

// One open connection. Statements run on it in order; a transaction begun with
// Exec("BEGIN") stays on it until COMMIT or ROLLBACK.
class Conn {
 public:
  virtual ~Conn();
  virtual Dialect dialect() const = 0;

  base::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  // The first row; ErrNotFound when there is none.
  base::Result<Row> QueryOne(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs an INSERT and returns the new row's id (SQLite's last_insert_rowid;
  // on PostgreSQL " RETURNING id" is appended to the statement).
  base::Result<uint64_t> Insert(std::string_view sql, const std::vector<Value>& args = {});

  // False when the connection must not be used again (a broken PostgreSQL session).
  virtual bool Healthy() const = 0;
  // Whether a connection that lay idle in the pool is still usable, without a
  // round trip: a PostgreSQL session the server closed meanwhile (a restart, a
  // terminated backend) has its end-of-stream waiting on the socket.
  virtual bool StillOpen() { return Healthy(); }
  // True while a transaction is open on the connection.
  virtual bool InTransaction() const = 0;

 protected:
  virtual base::Result<Rows> DoQuery(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual base::Result<ExecResult> DoExec(std::string_view sql, const std::vector<Value>& args) = 0;
  virtual base::Result<uint64_t> DoInsert(std::string_view sql, const std::vector<Value>& args) = 0;
};

class Database {
 public:
  // Opens one connection and pings it (SELECT 1). For SQLite `dsn` is the file
  // path: the file is created when missing (mode 0600, and so are its -wal and
  // -shm files), its directory is not. For PostgreSQL it is a keyword/value
  // connection string or URI; its own connect_timeout or options win over the
  // pool's.
  static base::Result<std::shared_ptr<Database>> Open(Dialect dialect, const std::string& dsn,
                                                      PoolOptions options = {});
  // A SQLite file opened for reading only: never created, its settings untouched;
  // statements wait up to 5 s on a locked file like every other connection.
  static base::Result<std::shared_ptr<Database>> OpenSQLiteReadOnly(const std::string& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();  // closes every idle connection; every call must have returned

  Dialect dialect() const { return dialect_; }

  // A single statement (Query, QueryOne, Exec, Insert) that fails because its
  // connection broke (the server went away) is run once more on a fresh
  // connection: it ran outside any transaction, so it either never reached the
  // server or ended with the session. A call whose server did not answer in
  // time is not repeated.
  base::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<Row> QueryOne(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<uint64_t> Insert(std::string_view sql, const std::vector<Value>& args = {});

  // Runs fn with one connection of the pool for several statements in a row
  // (transactions, schema rebuilds). A transaction that fn leaves open is
  // rolled back before the connection goes back to the pool. Never repeated:
  // fn may have done work before its connection broke.
  base::Status WithConn(const std::function<base::Status(Conn&)>& fn);

  // A connection of the pool kept by the caller for as long as it likes, for a
  // session whose state must outlive one call (a session-level advisory lock).
  // It counts against max_open while held; destroying the handle gives it back
  // (a broken one is dropped). Every handle must be gone before the Database.
  using Held = std::unique_ptr<Conn, std::function<void(Conn*)>>;
  base::Result<Held> Hold();

  // Connections open now, idle ones included (for tests and diagnostics).
  size_t OpenConnections() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;
  };

  Database(Dialect dialect, std::string dsn, PoolOptions options, bool readOnly);
  base::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> conn);
  // Closes the idle connections unused for idle_timeout; runs on reaper_.
  void Reap();
  template <class F>
  auto Run(F&& f) -> decltype(f(std::declval<Conn&>()));

  const Dialect dialect_;
  const std::string dsn_;
  const PoolOptions options_;
  const bool read_only_;
  mutable std::mutex mu_;
  std::condition_variable freed_;  // a connection came back or a slot opened
  std::condition_variable reap_;   // idle connections changed, or the pool is closing
  std::vector<Idle> idle_;         // most recently used last
  size_t open_ = 0;                // open connections and those being opened
  bool closing_ = false;
  std::thread reaper_;  // started with the first idle connection
};

// Brings the database to the service's schema (see schema.h): creates missing
// tables and indexes, adds missing columns and foreign keys, changes differing
// columns. Nothing is dropped. Processes migrating one database at once take
// turns (PostgreSQL: an advisory lock for the whole migration; SQLite: the
// file's write lock for each table), so they all succeed.
base::Status Migrate(Database& db);

// The statement text as sent to the database of `dialect`: `?` renumbered $1, $2, ...
// for PostgreSQL, unchanged for SQLite.
std::string Rebind(Dialect dialect, std::string_view sql);

// Quotes an identifier for either dialect ("name").
std::string QuoteIdent(std::string_view name);

}  // namespace db
