// The PostgreSQL driver (libpq, text parameters and text results).
#include <libpq-fe.h>

#include <charconv>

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

class PostgresConn final : public Conn {
 public:
  explicit PostgresConn(PGconn* c) : c_(c) {}
  ~PostgresConn() override { PQfinish(c_); }

  Dialect dialect() const override { return Dialect::kPostgres; }
  bool Healthy() const override { return PQstatus(c_) == CONNECTION_OK; }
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

    Result res(PQexecParams(c_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                            nullptr, nullptr, 0));
    if (res.get() == nullptr) return base::Error::New(std::string(Message(PQerrorMessage(c_))));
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

  PGconn* c_;
};

// Notices ("relation already exists, skipping") would otherwise go to standard
// error, where the JSON log is.
void IgnoreNotice(void*, const char*) {}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& dsn) {
  PGconn* c = PQconnectdb(dsn.c_str());
  if (c == nullptr) return base::Error::New("out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    base::Error err = base::Error::New(std::string(Message(PQerrorMessage(c))));
    PQfinish(c);
    return err;
  }
  PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
  return std::unique_ptr<Conn>(std::make_unique<PostgresConn>(c));
}

}  // namespace db::internal
