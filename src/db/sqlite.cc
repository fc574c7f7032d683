// The SQLite driver.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>

#include "db/internal/driver.h"

namespace db::internal {
namespace {

class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override { sqlite3_close_v2(db_); }

  Dialect dialect() const override { return Dialect::kSQLite; }
  bool Healthy() const override { return true; }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

 protected:
  base::Result<Rows> DoQuery(std::string_view sql, const std::vector<Value>& args) override {
    Rows out;
    QV_RETURN_IF_ERROR(Run(sql, args, &out));
    return out;
  }

  base::Result<ExecResult> DoExec(std::string_view sql, const std::vector<Value>& args) override {
    QV_RETURN_IF_ERROR(Run(sql, args, nullptr));
    return ExecResult{sqlite3_changes64(db_)};
  }

  base::Result<uint64_t> DoInsert(std::string_view sql, const std::vector<Value>& args) override {
    QV_RETURN_IF_ERROR(Run(sql, args, nullptr));
    return static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
  }

 private:
  base::Error LastError() const { return base::Error::New(sqlite3_errmsg(db_)); }

  base::Status Bind(sqlite3_stmt* s, const std::vector<Value>& args) {
    const int want = sqlite3_bind_parameter_count(s);
    if (want != static_cast<int>(args.size())) {
      return base::Error::New("statement has " + std::to_string(want) + " placeholders but " +
                              std::to_string(args.size()) + " values were given");
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
              return sqlite3_bind_null(s, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(s, idx, v);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
              return sqlite3_bind_int64(s, idx, static_cast<sqlite3_int64>(v));
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(s, idx, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int64(s, idx, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string>) {
              return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
              const std::string text = base::FormatDB(v);
              return sqlite3_bind_text64(s, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          args[i]);
      if (rc != SQLITE_OK) return LastError();
    }
    return {};
  }

  static std::optional<std::string> Cell(sqlite3_stmt* s, int i) {
    char buf[32];
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_NULL:
        return std::nullopt;
      case SQLITE_INTEGER: {
        auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(s, i));
        return std::string(buf, r.ptr);
      }
      case SQLITE_FLOAT: {
        auto r = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(s, i));
        return std::string(buf, r.ptr);
      }
      default: {
        const void* p = sqlite3_column_blob(s, i);
        const int n = sqlite3_column_bytes(s, i);
        return p == nullptr ? std::string()
                            : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
      }
    }
  }

  // Runs the statement; with `out`, collects its rows. A text of several
  // statements without values runs them all.
  base::Status Run(std::string_view sql, const std::vector<Value>& args, Rows* out) {
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    bool first = true;
    while (p < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail) != SQLITE_OK) return LastError();
      p = tail;
      if (raw == nullptr) continue;  // only blanks or a comment
      Statement st(raw);
      static const std::vector<Value> kNoValues;
      QV_RETURN_IF_ERROR(Bind(raw, first ? args : kNoValues));
      if (out != nullptr && first) {
        const int n = sqlite3_column_count(raw);
        for (int i = 0; i < n; ++i) out->columns.emplace_back(sqlite3_column_name(raw, i));
      }
      for (;;) {
        int rc = sqlite3_step(raw);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return LastError();
        if (out != nullptr && first) {
          const int n = sqlite3_column_count(raw);
          std::vector<std::optional<std::string>> cells;
          cells.reserve(static_cast<size_t>(n));
          for (int i = 0; i < n; ++i) cells.push_back(Cell(raw, i));
          out->rows.emplace_back(std::move(cells));
        }
      }
      if (!args.empty()) break;  // values belong to one statement
      first = false;
    }
    return {};
  }

  sqlite3* db_;
};

// SQLite keeps memory statistics by default, and Debian builds it so that each
// allocation then takes one process-wide mutex: under load most of the
// service's futex calls. Nothing here reads those statistics. sqlite3_config
// works only before sqlite3_initialize, which the first open calls, so it runs
// once before that open; a later call (another library opened SQLite first)
// fails with SQLITE_MISUSE and changes nothing.
void ConfigureOnce() {
  static const int done = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)done;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSQLite(const std::string& path, bool readOnly) {
  if (!readOnly && path != ":memory:" && !path.empty() && !path.starts_with("file:")) {
    // The file holds the administrator's password hash: a new one is the
    // owner's alone. SQLite gives its -wal and -shm files the mode of the
    // database file, so they follow. An existing file keeps its mode, and a
    // failure here (a missing directory) is left for the open to report.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ConfigureOnce();
  sqlite3* raw = nullptr;
  const int flags =
      (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = base::Error::New(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return err;
  }
  auto conn = std::make_unique<SQLiteConn>(raw);
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 0);
  // A read-only connection changes nothing about the file, its journal mode included.
  if (readOnly) return std::unique_ptr<Conn>(std::move(conn));
  // WAL lets readers run beside the one writer; synchronous=FULL syncs the log at
  // every commit, so a committed write survives a power loss.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"}) {
    QV_RETURN_IF_ERROR(conn->Exec(pragma));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace db::internal
