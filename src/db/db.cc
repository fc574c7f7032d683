/*
 * Runs SQL statements over a bounded pool of connections and reads the text cells of their
 * results. Database borrows a Conn with Acquire, runs the statement and gives it back with
 * Release; a background thread closes connections that lie idle too long. Conn times each
 * statement and reports failures and slow ones on standard output. The pool's state is guarded by
 * one mutex: `open_` counts idle and borrowed connections plus those being opened, and `idle_`
 * holds the unused ones in order of return. Connections are opened, and checked for reuse, with
 * that mutex released.
 */
#include "db/db.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/coding.h"
#include "db/internal/driver.h"
#include "metrics/service.h"

namespace db {
namespace {

constexpr auto kSlowThreshold = std::chrono::milliseconds(200);

// Gives Row::Text something that outlives the call to refer to when a cell is NULL.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

// Writes one report in a single call, under a lock so that concurrent reports
// never interleave.
// A failed write is dropped: the report has nowhere else to go.
void WriteStdout(const std::string& text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  (void)base::WriteAll(STDOUT_FILENO, text);
}

// Stays silent for a statement that succeeded in under 200 ms; exactly 200 ms counts as slow. A
// failed statement is reported whatever its time, and as an error even when it was also slow.
void Report(std::string_view sql, std::chrono::nanoseconds elapsed, int64_t rows, const base::Error* err) {
  const bool slow = elapsed >= kSlowThreshold;
  if (err == nullptr && !slow) return;
  std::string out = base::FormatLocalStamp(base::Time::Now());
  if (err != nullptr) {
    out += " SQL error: " + err->text();
  } else {
    out += " SLOW SQL >= 200ms";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "\n[%.3fms] [rows:%lld] ", static_cast<double>(elapsed.count()) / 1e6,
                static_cast<long long>(rows));
  out += buf;
  out += sql;
  out += '\n';
  WriteStdout(out);
}

template <class T>
T ParseNumber(const std::string& s) {
  // The zero stands when the text is empty, not a number or out of range, so callers see 0 and no
  // error. Parsing stops at the first character that does not fit: "12.7" as an integer gives 12.
  T v{};
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// ---- Row ----

const std::string& Row::Text(size_t i) const {
  // An index past the last column throws std::out_of_range. A NULL reads as an empty text, so only
  // IsNull tells the two apart.
  const auto& c = cells_.at(i);
  return c ? *c : EmptyText();
}

int64_t Row::Int(size_t i) const {
  return ParseNumber<int64_t>(Text(i));
}

// "-1" reads as 18446744073709551615, the unsigned value with the same bits.
uint64_t Row::Uint(size_t i) const {
  const std::string& s = Text(i);
  // SQLite holds a uint64_t above INT64_MAX as its two's complement.
  if (!s.empty() && s[0] == '-') return static_cast<uint64_t>(ParseNumber<int64_t>(s));
  return ParseNumber<uint64_t>(s);
}

double Row::Double(size_t i) const {
  const std::string& s = Text(i);
  return s.empty() ? 0.0 : std::strtod(s.c_str(), nullptr);
}

bool Row::Bool(size_t i) const {
  const std::string& s = Text(i);
  return s == "1" || s == "t" || s == "true" || s == "TRUE" || s == "T";
}

// Both a NULL and a text that cannot be parsed give the default Time; OptTime separates out only
// the NULL.
base::Time Row::Time(size_t i) const {
  if (IsNull(i)) return base::Time{};
  std::string_view s = Text(i);
  // PostgreSQL prints the offsets of old local-mean-time zones with seconds
  // ("+00:53:28"); the time parser takes hours and minutes only.
  int64_t extra = 0;
  const size_t n = s.size();
  if (n > 28 && s[n - 3] == ':' && s[n - 6] == ':' && (s[n - 9] == '+' || s[n - 9] == '-')) {
    const int sec = (s[n - 2] - '0') * 10 + (s[n - 1] - '0');
    // UTC is local time minus the offset. Parsing "+00:53:28" as "+00:53" subtracts 28 seconds too
    // few, so they are taken off afterwards; for a negative offset they are added.
    extra = s[n - 9] == '-' ? sec : -sec;
    s.remove_suffix(3);
  }
  auto t = base::ParseTime(s);
  if (!t.ok()) return base::Time{};
  return extra == 0 ? *t : t->Add(std::chrono::seconds(extra));
}

std::optional<uint64_t> Row::OptUint(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Uint(i);
}

std::optional<base::Time> Row::OptTime(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Time(i);
}

// ---- statement text ----

std::string Rebind(Dialect dialect, std::string_view sql) {
  if (dialect == Dialect::kSQLite) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted literal or name; a doubled quote inside it is part of it.
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) ++j;
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t j = sql.find('\n', i);
      if (j == std::string_view::npos) j = sql.size() - 1;
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t j = sql.find("*/", i + 2);
      // Moves to the closing slash, or to the last character when the comment is not closed. The
      // loop's own increment then steps past it.
      j = j == std::string_view::npos ? sql.size() - 1 : j + 1;
      out.append(sql.substr(i, j - i + 1));
      i = j;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Doubles embedded quotes so that they cannot end the name: a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// ---- Conn ----

Conn::~Conn() = default;

base::Result<Rows> Conn::Query(std::string_view sql, const std::vector<Value>& args) {
  const auto start = std::chrono::steady_clock::now();
  auto r = DoQuery(sql, args);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Report(sql, elapsed, r.ok() ? static_cast<int64_t>(r->rows.size()) : 0, r.ok() ? nullptr : &r.error());
  return r;
}

// The statement's whole result is fetched and only its first row kept, so the SQL itself should
// limit what it selects.
base::Result<Row> Conn::QueryOne(std::string_view sql, const std::vector<Value>& args) {
  const auto start = std::chrono::steady_clock::now();
  auto r = DoQuery(sql, args);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!r.ok()) {
    Report(sql, elapsed, 0, &r.error());
    return r.error();
  }
  if (r->rows.empty()) {
    // No row is an answer, not a failure: only a slow lookup is reported.
    Report(sql, elapsed, 0, nullptr);
    return ErrNotFound;
  }
  Report(sql, elapsed, static_cast<int64_t>(r->rows.size()), nullptr);
  return std::move(r->rows.front());
}

base::Result<ExecResult> Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  const auto start = std::chrono::steady_clock::now();
  auto r = DoExec(sql, args);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Report(sql, elapsed, r.ok() ? r->rows_affected : 0, r.ok() ? nullptr : &r.error());
  return r;
}

base::Result<uint64_t> Conn::Insert(std::string_view sql, const std::vector<Value>& args) {
  const auto start = std::chrono::steady_clock::now();
  auto r = DoInsert(sql, args);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  Report(sql, elapsed, r.ok() ? 1 : 0, r.ok() ? nullptr : &r.error());
  return r;
}

// ---- Database ----

Database::Database(Dialect dialect, std::string dsn, PoolOptions options, bool readOnly)
    : dialect_(dialect), dsn_(std::move(dsn)), options_(options), read_only_(readOnly) {}

base::Result<std::shared_ptr<Database>> Database::Open(Dialect dialect, const std::string& dsn,
                                                       PoolOptions options) {
  // With a limit of zero Acquire could never open a connection and would wait until its timeout.
  if (options.max_open == 0) options.max_open = PoolOptions{}.max_open;
  std::shared_ptr<Database> d(new Database(dialect, dsn, options, false));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, d->Acquire());
  QV_RETURN_IF_ERROR(conn->Query("SELECT 1"));
  d->Release(std::move(conn));
  return d;
}

base::Result<std::shared_ptr<Database>> Database::OpenSQLiteReadOnly(const std::string& path) {
  std::shared_ptr<Database> d(new Database(Dialect::kSQLite, path, PoolOptions{}, true));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, d->Acquire());
  d->Release(std::move(conn));
  return d;
}

// The flag is set under the lock so that the reaper cannot miss it between its test and its wait.
// Joining before the members go keeps the thread from using a destroyed pool. Borrowed connections
// must be back by then, as Release works on this object.
Database::~Database() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  reap_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

// Prefers an idle connection, then a free slot, and otherwise waits. The deadline is fixed once at
// the start, so repeated wake-ups do not lengthen the wait; the time spent opening a connection is
// not bounded by it.
base::Result<std::unique_ptr<Conn>> Database::Acquire() {
  const auto deadline = Clock::now() + options_.acquire_timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      // Takes the most recently returned one, so that surplus connections age at the front until
      // the reaper closes them.
      std::unique_ptr<Conn> c = std::move(idle_.back().conn);
      idle_.pop_back();
      lock.unlock();
      if (c->StillOpen()) {
        metrics::Service().dbInUse.Add();
        return c;
      }
      // The server closed it while it lay idle: drop it and look again.
      c.reset();
      lock.lock();
      --open_;
    }
    if (open_ < options_.max_open) break;
    // A timeout alone is not failure: a connection or slot may have come free at the last moment,
    // so both are tested again.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_open) {
      return base::Error::WithCause("database connection pool exhausted: all " +
                                        std::to_string(options_.max_open) + " connections busy for " +
                                        std::to_string(options_.acquire_timeout.count()) + "ms",
                                    ErrPoolExhausted);
    }
  }
  ++open_;  // the slot is taken while the connection opens
  lock.unlock();
  auto c = dialect_ == Dialect::kSQLite ? internal::OpenSQLite(dsn_, read_only_)
                                        : internal::OpenPostgres(dsn_, options_);
  if (!c.ok()) {
    // A failed open gives its slot back and wakes one waiter, who may then try; otherwise the pool
    // would shrink with each failure.
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
  } else {
    metrics::Service().dbInUse.Add();
  }
  return c;
}

void Database::Release(std::unique_ptr<Conn> conn) {
  metrics::Service().dbInUse.Sub();
  if (conn->Healthy() && conn->InTransaction()) {
    // A transaction left open must not leak into the next user of the connection.
    (void)conn->Exec("ROLLBACK");
  }
  // Tested again because the rollback may have failed. A connection still inside a transaction is
  // dropped, not reused.
  if (!conn->Healthy() || conn->InTransaction()) {
    conn.reset();  // dropped, closed outside the lock
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    freed_.notify_one();
    return;
  }
  bool startReaper = false;
  {
    std::lock_guard lock(mu_);
    idle_.push_back(Idle{std::move(conn), Clock::now()});
    // The thread starts with the first connection returned. It blocks on the mutex until this
    // scope ends and then examines `idle_` itself, so it needs no notification this time.
    if (!reaper_.joinable()) {
      startReaper = true;
      reaper_ = std::thread([this] { Reap(); });
    }
  }
  freed_.notify_one();
  if (!startReaper) reap_.notify_one();
}

void Database::Reap() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    // idle_ is in order of return: the front is the longest unused.
    std::vector<std::unique_ptr<Conn>> expired;
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front().since >= options_.idle_timeout) {
      expired.push_back(std::move(idle_.front().conn));
      idle_.erase(idle_.begin());
      --open_;
    }
    if (!expired.empty()) {
      lock.unlock();
      expired.clear();  // closes them (a PostgreSQL goodbye) without holding the pool
      freed_.notify_all();
      lock.lock();
      // Other threads may have changed `idle_` or `closing_` while the lock was released, so
      // everything is examined afresh before waiting.
      continue;
    }
    if (idle_.empty()) {
      // With nothing idle there is no expiry to wait for; Release or the destructor wakes the
      // thread.
      reap_.wait(lock);
    } else {
      reap_.wait_until(lock, idle_.front().since + options_.idle_timeout);
    }
  }
  idle_.clear();
}

size_t Database::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

// Runs `f` on a borrowed connection, at most twice, so `f` must leave its captured arguments
// usable for a second call. The first, broken connection is dropped by Release, and the second
// attempt acquires another.
template <class F>
auto Database::Run(F&& f) -> decltype(f(std::declval<Conn&>())) {
  metrics::Timer timed(metrics::Service().dbCallSeconds);
  for (int attempt = 0;; ++attempt) {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Acquire());
    auto r = f(*conn);
    // Only a session that ended under the statement is worth a second try; a
    // server that stopped answering would only make the caller wait twice.
    const bool retry = !r.ok() && !conn->Healthy() && !r.error().Is(ErrNoAnswer) && attempt == 0;
    Release(std::move(conn));
    if (!retry) return r;
  }
}
base::Result<Rows> Database::Query(std::string_view sql, const std::vector<Value>& args) {
  return Run([&](Conn& c) { return c.Query(sql, args); });
}

base::Result<Row> Database::QueryOne(std::string_view sql, const std::vector<Value>& args) {
  return Run([&](Conn& c) { return c.QueryOne(sql, args); });
}

base::Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  return Run([&](Conn& c) { return c.Exec(sql, args); });
}

base::Result<uint64_t> Database::Insert(std::string_view sql, const std::vector<Value>& args) {
  return Run([&](Conn& c) { return c.Insert(sql, args); });
}

// Keeps one connection for all of `fn`, as statements that share a transaction need. Nothing is
// retried. A transaction that `fn` leaves open is rolled back by Release.
base::Status Database::WithConn(const std::function<base::Status(Conn&)>& fn) {
  metrics::Timer timed(metrics::Service().dbCallSeconds);
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Acquire());
  // Returns the connection on every way out of `fn`, an exception included.
  struct Giver {
    Database* db;
    std::unique_ptr<Conn>* c;
    ~Giver() { db->Release(std::move(*c)); }
  } giver{this, &conn};
  return fn(*conn);
}

base::Result<Database::Held> Database::Hold() {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Acquire());
  // Ownership passes to the handle, whose deleter calls Release on this object; the Database must
  // therefore outlive it.
  return Held(conn.release(), [this](Conn* c) { Release(std::unique_ptr<Conn>(c)); });
}

}  // namespace db
