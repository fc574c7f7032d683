// The PostgreSQL driver (libpq, text parameters and text results).
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>

#include "base/coding.h"
#include "db/internal/driver.h"

namespace db::internal {
namespace {

// libpq's messages end in a newline; errors carry the text without it.
std::string_view Message(const char* text) {
  return base::Trim(text != nullptr ? text : "", true);
}

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes; false on
// time-out or a socket error.
bool WaitSocket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Statements are sent without blocking and their answers awaited with a
// deadline: a server that stops answering (frozen, or the network gone without a
// reset) never holds a caller past the statement time-out plus the connect
// time-out. The server's own statement_timeout ends a long statement first; the
// deadline is the backstop for a server that cannot even say so.
class PostgresConn final : public Conn {
 public:
  PostgresConn(PGconn* c, std::chrono::milliseconds answerTimeout) : c_(c), answer_timeout_(answerTimeout) {}
  ~PostgresConn() override { PQfinish(c_); }

  Dialect dialect() const override { return Dialect::kPostgres; }
  bool Healthy() const override { return !abandoned_ && PQstatus(c_) == CONNECTION_OK; }
  bool StillOpen() override {
    // An idle session has nothing to say; readable means the server closed it
    // (usually after a FATAL notice) or sent a notice, which consuming settles.
    for (int i = 0; i < 4 && Healthy(); ++i) {
      pollfd p{PQsocket(c_), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return true;
      if (PQconsumeInput(c_) == 0) return false;
    }
    return Healthy();
  }
  bool InTransaction() const override {
    const auto s = PQtransactionStatus(c_);
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
  }

 protected:
  base::Result<Rows> DoQuery(std::string_view sql, const std::vector<Value>& args) override {
    Rows out;
    QV_RETURN_IF_ERROR(Run(sql, args, &out, nullptr));
    return out;
  }

  base::Result<ExecResult> DoExec(std::string_view sql, const std::vector<Value>& args) override {
    ExecResult out;
    QV_RETURN_IF_ERROR(Run(sql, args, nullptr, &out));
    return out;
  }

  base::Result<uint64_t> DoInsert(std::string_view sql, const std::vector<Value>& args) override {
    std::string text(sql);
    text += " RETURNING id";
    Rows out;
    QV_RETURN_IF_ERROR(Run(text, args, &out, nullptr));
    if (out.rows.empty()) return base::Error::New("insert returned no id");
    return out.rows.front().Uint(0);
  }

 private:
  static std::optional<std::string> ParamText(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return std::nullopt;
          } else if constexpr (std::is_same_v<T, bool>) {
            return std::string(v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<T, base::Time>) {
            return base::FormatRFC3339(v);
          } else {
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            return std::string(buf, r.ptr);
          }
        },
        value);
  }

  base::Status Run(std::string_view sql, const std::vector<Value>& args, Rows* rows, ExecResult* exec) {
    const std::string text = Rebind(Dialect::kPostgres, sql);
    std::vector<std::optional<std::string>> texts;
    texts.reserve(args.size());
    for (const auto& a : args) texts.push_back(ParamText(a));
    std::vector<const char*> values;
    values.reserve(args.size());
    for (const auto& t : texts) values.push_back(t ? t->c_str() : nullptr);

    QV_ASSIGN_OR_RETURN(PGresult * raw, Execute(text, values));
    Result res(raw);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
      std::string_view msg = Message(PQresultErrorMessage(res.get()));
      if (msg.empty()) msg = Message(PQerrorMessage(c_));
      return base::Error::New(std::string(msg));
    }
    if (exec != nullptr) {
      const char* n = PQcmdTuples(res.get());
      int64_t v = 0;
      if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
      exec->rows_affected = v;
    }
    if (rows != nullptr) {
      const int nf = PQnfields(res.get());
      const int nt = PQntuples(res.get());
      for (int f = 0; f < nf; ++f) rows->columns.emplace_back(PQfname(res.get(), f));
      rows->rows.reserve(static_cast<size_t>(nt));
      for (int t = 0; t < nt; ++t) {
        std::vector<std::optional<std::string>> cells;
        cells.reserve(static_cast<size_t>(nf));
        for (int f = 0; f < nf; ++f) {
          if (PQgetisnull(res.get(), t, f)) {
            cells.emplace_back(std::nullopt);
          } else {
            cells.emplace_back(
                std::string(PQgetvalue(res.get(), t, f), static_cast<size_t>(PQgetlength(res.get(), t, f))));
          }
        }
        rows->rows.emplace_back(std::move(cells));
      }
    }
    return {};
  }

  base::Error ConnError() const { return base::Error::New(std::string(Message(PQerrorMessage(c_)))); }

  base::Error NoAnswer() {
    // The session is in an unknown state: it is never used again.
    abandoned_ = true;
    return base::Error::WithCause(
        "database server did not answer within " + std::to_string(answer_timeout_.count()) + "ms",
        ErrNoAnswer);
  }

  // Sends the statement and collects its results like PQexecParams: the last
  // result is kept, except that the first failure wins.
  base::Result<PGresult*> Execute(const std::string& text, const std::vector<const char*>& values) {
    if (!Healthy()) return ConnError();
    const auto deadline = Clock::now() + answer_timeout_;
    if (PQsendQueryParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) == 0) {
      return ConnError();
    }
    for (;;) {
      const int f = PQflush(c_);
      if (f == 0) break;
      if (f < 0) return ConnError();
      if (!WaitSocket(PQsocket(c_), POLLIN | POLLOUT, deadline)) return NoAnswer();
      if (PQconsumeInput(c_) == 0) return ConnError();
    }
    PGresult* kept = nullptr;
    for (;;) {
      while (PQisBusy(c_)) {
        if (!WaitSocket(PQsocket(c_), POLLIN, deadline)) {
          PQclear(kept);
          return NoAnswer();
        }
        if (PQconsumeInput(c_) == 0) break;  // the connection broke: PQgetResult reports it
      }
      PGresult* r = PQgetResult(c_);
      if (r == nullptr) break;
      const bool keptFailed = kept != nullptr && PQresultStatus(kept) == PGRES_FATAL_ERROR;
      if (keptFailed) {
        PQclear(r);
      } else {
        PQclear(kept);
        kept = r;
      }
      if (PQstatus(c_) != CONNECTION_OK) break;
    }
    if (kept == nullptr) return ConnError();
    return kept;
  }

  PGconn* c_;
  const std::chrono::milliseconds answer_timeout_;
  bool abandoned_ = false;
};

// Notices ("relation already exists, skipping") would otherwise go to standard
// error, where the JSON log is.
void IgnoreNotice(void*, const char*) {}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn, const PoolOptions& options) {
  // The pool's time-outs come before the expanded connection string, so that
  // values the string sets itself win.
  const std::string connectTimeout = std::to_string(std::max<int64_t>(options.connect_timeout.count(), 1));
  const std::string serverOptions =
      "-c statement_timeout=" + std::to_string(options.statement_timeout.count());
  const char* keywords[] = {"connect_timeout", "options", "dbname", nullptr};
  const char* values[] = {connectTimeout.c_str(), serverOptions.c_str(), dsn.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keywords, values, 1);
  if (c == nullptr) return base::Error::New("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    base::Error err = base::Error::New(std::string(Message(PQerrorMessage(c))));
    PQfinish(c);
    return err;
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  if (PQsetnonblocking(c, 1) != 0) {
    base::Error err = base::Error::New(std::string(Message(PQerrorMessage(c))));
    PQfinish(c);
    return err;
  }
  return std::unique_ptr<Conn>(std::make_unique<PostgresConn>(
      c, std::chrono::duration_cast<std::chrono::milliseconds>(options.statement_timeout +
                                                               options.connect_timeout)));
}

}  // namespace db::internal
