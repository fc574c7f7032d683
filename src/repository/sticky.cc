/*
 * Finds, claims and purges session bindings with one SQL statement per call, so no call relies on
 * state kept from an earlier one. Find, Bind and DeleteExpired share one boundary: a row is live
 * while expires_at > nowMs and expired at equality. With expires_at 1000 and nowMs 1000, Find
 * skips the row, Bind may overwrite it and DeleteExpired removes it, so a late purge never changes
 * what Find answers.
 */
#include "repository/sticky.h"

namespace repository {

base::Result<std::optional<StickySession>> StickySessionRepository::Find(uint64_t userID,
                                                                         const std::string& sessionID,
                                                                         int64_t nowMs) const {
  QV_ASSIGN_OR_RETURN(const db::Rows rows,
                      db_->Query("SELECT user_id, session_id, node_id, expires_at FROM sticky_sessions "
                                 "WHERE user_id = ? AND session_id = ? AND expires_at > ?",
                                 {userID, sessionID, nowMs}));
  // No live row is an ordinary answer, not an error; a failed query has already returned above.
  if (rows.rows.empty()) return std::optional<StickySession>();
  const db::Row& r = rows.rows.front();
  return std::optional<StickySession>(StickySession{r.Uint(0), r.Text(1), r.Text(2), r.Int(3)});
}

base::Result<bool> StickySessionRepository::Bind(const StickySession& s, const std::string& expected,
                                                 int64_t nowMs) const {
  // Compare and set: two instances that bind a new session at the same moment
  // agree on the first one's node; the second keeps its connection but not the binding.
  QV_ASSIGN_OR_RETURN(
      const db::ExecResult res,
      db_->Exec("INSERT INTO sticky_sessions (user_id, session_id, node_id, expires_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (user_id, session_id) DO UPDATE SET node_id = EXCLUDED.node_id, "
                "expires_at = EXCLUDED.expires_at "
                "WHERE sticky_sessions.node_id = ? OR sticky_sessions.node_id = EXCLUDED.node_id "
                "OR sticky_sessions.expires_at <= ?",
                {s.UserID, s.SessionID, s.NodeID, s.ExpiresAt, expected, nowMs}));
  // When the WHERE of the upsert is false, the statement succeeds without touching a row, so a
  // lost race returns false rather than an error.
  return res.rows_affected > 0;
}

base::Result<int64_t> StickySessionRepository::DeleteExpired(int64_t nowMs) const {
  QV_ASSIGN_OR_RETURN(const db::ExecResult res,
                      db_->Exec("DELETE FROM sticky_sessions WHERE expires_at <= ?", {nowMs}));
  return res.rows_affected;
}

}  // namespace repository
