// The data-access layer: one interface over SQLite and PostgreSQL.
//
// Statements are written with `?` for every bound value; on PostgreSQL they are
// renumbered $1, $2, ... before they are sent (a `?` inside a quoted literal, a
// quoted name or a comment stays). Values are always bound, never spliced into
// the text. Every result cell comes back as nullable text and is read with the
// typed getters of Row.
//
// Every statement that fails (a QueryOne that finds no row included) and every
// statement slower than 200 ms is reported as plain text on standard output:
// the local time, the elapsed milliseconds, the row count, the error and the
// statement with its `?` placeholders. Bound values are never printed.
//
// A Database is a pool of connections shared by all threads: a call takes an
// idle connection or opens a new one, and gives it back when done. A Conn is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The error of a QueryOne that found no row.
inline const base::Error ErrNotFound = base::Error::New("record not found");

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
  // path: the file is created when missing, its directory is not. For PostgreSQL
  // it is a keyword/value connection string.
  static base::Result<std::shared_ptr<Database>> Open(Dialect dialect, const std::string& dsn);
  // A SQLite file opened for reading only: never created, its settings untouched;
  // statements wait up to 5 s on a locked file like every other connection.
  static base::Result<std::shared_ptr<Database>> OpenSQLiteReadOnly(const std::string& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();  // closes every idle connection

  Dialect dialect() const { return dialect_; }

  base::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<Row> QueryOne(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  base::Result<uint64_t> Insert(std::string_view sql, const std::vector<Value>& args = {});

  // Runs fn with one connection of the pool for several statements in a row
  // (transactions, schema rebuilds). A transaction that fn leaves open is
  // rolled back before the connection goes back to the pool.
  base::Status WithConn(const std::function<base::Status(Conn&)>& fn);

  // Connections open now, idle ones included (for tests and diagnostics).
  size_t OpenConnections() const;

 private:
  Database(Dialect dialect, std::string dsn, bool readOnly = false)
      : dialect_(dialect), dsn_(std::move(dsn)), read_only_(readOnly) {}
  base::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> conn);
  template <class F>
  auto Run(F&& f) -> decltype(f(std::declval<Conn&>()));

  const Dialect dialect_;
  const std::string dsn_;
  const bool read_only_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;
};

// Brings the database to the service's schema (see schema.h): creates missing
// tables and indexes, adds missing columns and foreign keys, changes differing
// columns. Nothing is dropped.
base::Status Migrate(Database& db);

// The statement text as sent to the database of `dialect`: `?` renumbered $1, $2, ...
// for PostgreSQL, unchanged for SQLite.
std::string Rebind(Dialect dialect, std::string_view sql);

// Quotes an identifier for either dialect ("name").
std::string QuoteIdent(std::string_view name);

}  // namespace db
