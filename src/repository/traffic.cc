/*
 * Adds relayed bytes to a running total on the user row and to a record per user and day, then
 * reads those records back as daily sums and overview figures. Batches go through
 * TrafficRepository::Add, which writes both places in one transaction;
 * UserRepository::AddTrafficUsed raises the running total alone. UTCDay gives the text key that
 * Daily filters on and Overview uses for today, so writers must store days in that same form.
 */
#include "repository/traffic.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "models/models.h"
#include "repository/repository.h"

namespace repository {
namespace {

using db::Value;

// The increment of one user's running total, on a connection that may hold a
// transaction; the row as it stands afterwards, nullopt for a deleted or unknown user.
base::Result<std::optional<UserUsage>> IncrementTrafficUsed(db::Conn& c, uint64_t id, int64_t bytes,
                                                            const base::Time& now) {
  // The addition happens inside the UPDATE, so concurrent increments add up instead of overwriting
  // each other, and RETURNING reads the new total without a second query. A null total counts as
  // 0.
  QV_ASSIGN_OR_RETURN(const db::Rows rows,
                      c.Query("UPDATE users SET traffic_used = COALESCE(traffic_used, 0) + ?, updated_at = ? "
                              "WHERE id = ? AND deleted_at IS NULL "
                              "RETURNING id, traffic_quota, traffic_used, expire_at",
                              {bytes, now, id}));
  if (rows.rows.empty()) return std::optional<UserUsage>();
  const db::Row& r = rows.rows.front();
  return std::optional<UserUsage>(UserUsage{r.Uint(0), r.Int(1), r.Int(2), r.OptTime(3)});
}

// The first delta of a user and day inserts the record and later ones add to it: 10 bytes up, then
// 5, leaves 15. created_at is written by the insert alone.
base::Status AddToDay(db::Conn& c, const TrafficDelta& d, const base::Time& now) {
  QV_RETURN_IF_ERROR(
      c.Exec("INSERT INTO traffic_records (user_id, day, bytes_up, bytes_down, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?) "
             "ON CONFLICT (user_id, day) DO UPDATE SET "
             "bytes_up = COALESCE(traffic_records.bytes_up, 0) + EXCLUDED.bytes_up, "
             "bytes_down = COALESCE(traffic_records.bytes_down, 0) + EXCLUDED.bytes_down, "
             "updated_at = EXCLUDED.updated_at",
             {d.UserID, d.Day, d.BytesUp, d.BytesDown, now, now}));
  return {};
}

// Reads the first column of a single row. It suits the aggregates below, which yield one row even
// over an empty table.
base::Result<int64_t> Scalar(db::Database& d, const std::string& sql, const std::vector<Value>& args = {}) {
  QV_ASSIGN_OR_RETURN(const db::Row row, d.QueryOne(sql, args));
  return row.Int(0);
}

}  // namespace

std::string UTCDay(const base::Time& t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 keeps its own day: -1 second is
  // 1969-12-31, where plain truncation would give 1970-01-01.
  const sys_days day{floor<days>(seconds(t.unix_seconds()))};
  const year_month_day ymd(day);
  char buf[16];
  // The zero padding makes text order match date order for four-digit years, which the "day >= ?"
  // of Daily needs.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

base::Result<std::optional<UserUsage>> UserRepository::AddTrafficUsed(uint64_t id, int64_t bytes) const {
  std::optional<UserUsage> out;
  QV_RETURN_IF_ERROR(db_->WithConn([&](db::Conn& c) -> base::Status {
    QV_ASSIGN_OR_RETURN(out, IncrementTrafficUsed(c, id, bytes, base::Time::Now()));
    return {};
  }));
  // Reached only when the update succeeded, though also when it matched no user and out is empty.
  told(id, "");
  return out;
}

base::Result<std::vector<UserUsage>> TrafficRepository::Add(const std::vector<TrafficDelta>& deltas) const {
  // Per user the sum of its deltas, in ascending id order: one UPDATE per user,
  // and every writer that touches several user rows takes their locks in the
  // same order.
  std::map<uint64_t, int64_t> perUser;
  // Deltas of 100 up and 50 down, then 25 down, for user 7 become one increment of 175.
  for (const TrafficDelta& d : deltas) perUser[d.UserID] += d.BytesUp + d.BytesDown;
  std::vector<UserUsage> usage;
  if (deltas.empty()) return usage;
  const base::Time now = base::Time::Now();
  QV_RETURN_IF_ERROR(db_->WithConn([&](db::Conn& c) -> base::Status {
    // Every statement of the batch must run on c, because the transaction belongs to that
    // connection.
    QV_RETURN_IF_ERROR(c.Exec("BEGIN"));
    for (const auto& [id, bytes] : perUser) {
      QV_ASSIGN_OR_RETURN(std::optional<UserUsage> u, IncrementTrafficUsed(c, id, bytes, now));
      if (u) usage.push_back(*u);
    }
    // Runs per delta rather than per user, since one user's deltas may name different days.
    for (const TrafficDelta& d : deltas) QV_RETURN_IF_ERROR(AddToDay(c, d, now));
    // A failure before this point leaves the transaction open: WithConn rolls it back.
    QV_RETURN_IF_ERROR(c.Exec("COMMIT"));
    return {};
  }));
  return usage;
}

base::Result<std::vector<DayTraffic>> TrafficRepository::Daily(const std::string& since,
                                                               std::optional<uint64_t> userID) const {
  std::string sql =
      "SELECT day, COALESCE(SUM(bytes_up), 0), COALESCE(SUM(bytes_down), 0) FROM traffic_records "
      "WHERE day >= ?";
  std::vector<Value> args{since};
  if (userID) {
    sql += " AND user_id = ?";
    // The argument must follow `since`, matching the order of the placeholders in the text.
    args.emplace_back(*userID);
  }
  sql += " GROUP BY day ORDER BY day DESC";
  QV_ASSIGN_OR_RETURN(const db::Rows rows, db_->Query(sql, args));
  std::vector<DayTraffic> out;
  out.reserve(rows.rows.size());
  for (const db::Row& r : rows.rows) out.push_back(DayTraffic{r.Text(0), r.Int(1), r.Int(2)});
  return out;
}

// Each figure comes from its own query outside a transaction, so writes in between may show in
// some figures and not in others. The first failure discards them all.
base::Result<OverviewFigures> TrafficRepository::Overview(const base::Time& now) const {
  OverviewFigures f;
  QV_ASSIGN_OR_RETURN(f.TotalUsers, Scalar(*db_, "SELECT count(*) FROM users WHERE deleted_at IS NULL"));
  // Expiry is compared here rather than in SQL: SQLite keeps times as text,
  // which orders correctly only within one zone offset.
  QV_ASSIGN_OR_RETURN(const db::Rows active,
                      db_->Query("SELECT expire_at FROM users WHERE deleted_at IS NULL AND status = ?",
                                 {std::string(models::kUserActive)}));
  f.ActiveUsers = std::count_if(active.rows.begin(), active.rows.end(), [&](const db::Row& r) {
    auto expire = r.OptTime(0);
    // The comparison is strict: a user whose expiry equals now is no longer active.
    return !expire || now < *expire;
  });
  QV_ASSIGN_OR_RETURN(f.TotalNodes, Scalar(*db_, "SELECT count(*) FROM nodes"));
  QV_ASSIGN_OR_RETURN(f.OnlineNodes, Scalar(*db_, "SELECT count(*) FROM nodes WHERE status = ?",
                                            {std::string(models::kNodeOnline)}));
  // The inner COALESCE keeps a row with one null column from dropping out of the sum; the outer
  // one turns the null sum of no rows into 0.
  const char* sum =
      "SELECT COALESCE(SUM(COALESCE(bytes_up, 0) + COALESCE(bytes_down, 0)), 0) FROM traffic_records";
  QV_ASSIGN_OR_RETURN(f.TodayTraffic, Scalar(*db_, std::string(sum) + " WHERE day = ?", {UTCDay(now)}));
  QV_ASSIGN_OR_RETURN(f.TotalTraffic, Scalar(*db_, sum));
  return f;
}

TrafficRepository NewTrafficRepository(DB db) {
  return TrafficRepository(std::move(db));
}

}  // namespace repository
