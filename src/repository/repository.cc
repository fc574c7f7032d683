/*
 * Runs the statements behind the repositories declared in the header. Each record type gets one
 * table that pairs column names with members, and the internal helpers build inserts, patches and
 * lookups from it; the unlock status and node statistics upserts are written out as SQL because
 * they need ON CONFLICT. A write to users, nodes or unlock statuses runs its statement first,
 * keeps the result, tells the feed and then returns the result, so an early return placed between
 * those steps would leave listeners unaware of the write. Nodes are addressed in two ways: by
 * numeric row id, and by the text node id that the agent updates use.
 */
#include "repository/repository.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "repository/internal/table.h"

namespace repository {
namespace {

using db::Value;
using internal::Col;
using internal::Table;

// ---- the column table of each record, in the order of its table

const Table<models::User>& Users() {
  using U = models::User;
  // A function-local static is built on the first call, and the language makes that safe when
  // several threads arrive at once. The later calls return the same table.
  static const Table<U> t("users", {
                                       Col<&U::Username>("username"),
                                       Col<&U::PasswordHash>("password_hash"),
                                       Col<&U::TrafficQuota>("traffic_quota"),
                                       Col<&U::TrafficUsed>("traffic_used"),
                                       Col<&U::ExpireAt>("expire_at"),
                                       Col<&U::NodeGroupID>("node_group_id"),
                                       Col<&U::Status>("status"),
                                       Col<&U::CreatedAt>("created_at"),
                                       Col<&U::UpdatedAt>("updated_at"),
                                       Col<&U::DeletedAt>("deleted_at"),
                                   });
  return t;
}

const Table<models::Node>& Nodes() {
  using N = models::Node;
  // The unlock statuses of a node are no column here. They live in their own table, so a node read
  // through this list has none until FindByID or ListWhere adds them.
  static const Table<N> t("nodes", {
                                       Col<&N::NodeID>("node_id"),
                                       Col<&N::Name>("name"),
                                       Col<&N::Host>("host"),
                                       Col<&N::Port>("port"),
                                       Col<&N::Region>("region"),
                                       Col<&N::Country>("country"),
                                       Col<&N::CurrentIP>("current_ip"),
                                       Col<&N::IPRegion>("ip_region"),
                                       Col<&N::Weight>("weight"),
                                       Col<&N::MaxConnections>("max_connections"),
                                       Col<&N::CurrentConnections>("current_connections"),
                                       Col<&N::Status>("status"),
                                       Col<&N::WARPStatus>("warp_status"),
                                       Col<&N::NodeGroupID>("node_group_id"),
                                       Col<&N::CreatedAt>("created_at"),
                                       Col<&N::UpdatedAt>("updated_at"),
                                       Col<&N::LastHeartbeat>("last_heartbeat"),
                                   });
  return t;
}

const Table<models::UnlockStatus>& UnlockStatuses() {
  using S = models::UnlockStatus;
  // node_id in this table is the numeric row id of the node (models::Node::ID), not the text in
  // nodes.node_id. The queries on this table therefore bind node.ID.
  static const Table<S> t("unlock_statuses", {
                                                 Col<&S::NodeID>("node_id"),
                                                 Col<&S::Service>("service"),
                                                 Col<&S::Unlocked>("unlocked"),
                                                 Col<&S::Region>("region"),
                                                 Col<&S::DetectedAt>("detected_at"),
                                             });
  return t;
}

const Table<models::IPChangeLog>& IPChangeLogs() {
  using L = models::IPChangeLog;
  static const Table<L> t("ip_change_logs", {
                                                Col<&L::NodeID>("node_id"),
                                                Col<&L::OldIP>("old_ip"),
                                                Col<&L::NewIP>("new_ip"),
                                                Col<&L::Reason>("reason"),
                                                Col<&L::Success>("success"),
                                                Col<&L::CreatedAt>("created_at"),
                                            });
  return t;
}

const Table<models::IPRefreshRule>& IPRefreshRules() {
  using R = models::IPRefreshRule;
  // The string "enabled" is also used by IPRefreshRuleRepository::Create to pick the column whose
  // default it applies, so the two must change together.
  static const Table<R> t("ip_refresh_rules", {
                                                  Col<&R::NodeGroupID>("node_group_id"),
                                                  Col<&R::TriggerType>("trigger_type"),
                                                  Col<&R::TriggerValue>("trigger_value"),
                                                  Col<&R::Cooldown>("cooldown"),
                                                  Col<&R::Enabled>("enabled"),
                                                  Col<&R::CreatedAt>("created_at"),
                                                  Col<&R::UpdatedAt>("updated_at"),
                                              });
  return t;
}

const Table<models::InstallStatus>& InstallStatuses() {
  using I = models::InstallStatus;
  static const Table<I> t("install_status", {
                                                Col<&I::Installed>("installed"),
                                                Col<&I::DbType>("db_type"),
                                                Col<&I::RedisEnabled>("redis_enabled"),
                                                Col<&I::AdminUser>("admin_user"),
                                                Col<&I::PlatformName>("platform_name"),
                                                Col<&I::CreatedAt>("created_at"),
                                                Col<&I::UpdatedAt>("updated_at"),
                                            });
  return t;
}

// The text node id names the rows the agent updates touch.
base::Status UpdateNodesByNodeID(db::Database& d, const std::string& nodeID,
                                 const std::vector<std::string_view>& columns, std::vector<Value> values) {
  // Columns and values pair up by position, and the node id is bound to the mark in the condition.
  // UpdateWhere gives a result with a row count; only its error is passed on, so a node id that
  // matches no row still counts as success.
  QV_RETURN_IF_ERROR(
      internal::UpdateWhere(d, Nodes().name(), columns, std::move(values), "node_id = ?", {nodeID}));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- users

base::Status UserRepository::Create(models::User& user) const {
  // The status is held back so that the feed hears of a failed insert too. The id is read after
  // Insert because that is what fills it in.
  base::Status st = internal::Insert(*db_, Users(), user);
  told(user.ID, user.Username);
  return st;
}

// Soft-deleted users are passed over, so a deleted account's name is not found here. Ordering by
// id makes the answer the same each time if several live rows share a name: the lowest id wins.
base::Result<models::User> UserRepository::FindByUsername(const std::string& username) const {
  return internal::FindOne(*db_, Users(), "WHERE username = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
                           {username});
}

base::Result<models::User> UserRepository::FindByID(uint64_t id) const {
  return internal::FindOne(*db_, Users(), "WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {id});
}

// The stamp comes before Patch because updated_at is one of the columns written from the record.
// created_at and deleted_at are in the list as well, so the record should be a fully loaded one:
// fields left empty would replace stored values. The extra condition keeps a soft-deleted row from
// being changed.
base::Status UserRepository::Update(models::User& user) const {
  internal::StampUpdate(user, base::Time::Now());
  base::Status st = internal::Patch(*db_, Users(), user, Users().names(), "deleted_at IS NULL");
  told(user.ID, user.Username);
  return st;
}

// For requests that change a few fields. The live-row condition is the same as in the full update,
// and the feed is told after Patch, when on success the record holds the stored row and so the
// stored username, even if the caller did not name that column.
base::Status UserRepository::Update(models::User& user, const std::vector<std::string_view>& columns) const {
  base::Status st = internal::Patch(*db_, Users(), user, columns, "deleted_at IS NULL");
  told(user.ID, user.Username);
  return st;
}

base::Result<std::pair<std::vector<models::User>, int64_t>> UserRepository::List(int64_t offset,
                                                                                 int64_t limit) const {
  int64_t total = 0;
  // Counts the live users as a whole, whatever the page. If the count fails, total stays 0 and the
  // page is still returned; only a failure of the page query fails the call.
  if (auto c = db_->QueryOne("SELECT count(*) FROM users WHERE deleted_at IS NULL"); c.ok())
    total = c->Int(0);
  std::string rest = "WHERE deleted_at IS NULL";
  std::vector<Value> args;
  // Each mark is appended together with its argument, so both stay in the same order. Limit 20 and
  // offset 40 give "LIMIT ? OFFSET ?" with 20, 40. Limit -1 and offset 40 give "LIMIT -1 OFFSET ?"
  // on SQLite and "OFFSET ?" on PostgreSQL, each with 40 alone. Limit 0 is a real limit and
  // returns no users.
  if (limit >= 0) {
    rest.append(" LIMIT ?");
    args.emplace_back(limit);
  } else if (offset > 0 && db_->dialect() == db::Dialect::kSQLite) {
    rest.append(" LIMIT -1");  // SQLite takes OFFSET only after a LIMIT
  }
  if (offset > 0) {
    rest.append(" OFFSET ?");
    args.emplace_back(offset);
  }
  QV_ASSIGN_OR_RETURN(std::vector<models::User> users, internal::FindAll(*db_, Users(), rest, args));
  return std::make_pair(std::move(users), total);
}

base::Status UserRepository::Delete(uint64_t id) const {
  // The condition on deleted_at keeps the time of the first deletion when the call is repeated.
  // The row count is not looked at, which is why a missing user is no error.
  auto done = internal::UpdateWhere(*db_, Users().name(), {"deleted_at"}, {base::Time::Now()},
                                    "id = ? AND deleted_at IS NULL", {id});
  // Only the id is known here, so the username is told as empty. This comes before the error check
  // because that check returns.
  told(id, "");
  QV_RETURN_IF_ERROR(done);
  return {};
}

// ---------------------------------------------------------------- nodes

// Writes whose outcome is unknown (a failed statement may have committed before
// its answer was lost) are told as well: a needless reread costs less than a
// stale copy.

base::Status NodeRepository::Create(models::Node& node) const {
  base::Status st = internal::Insert(*db_, Nodes(), node);
  // The third field would be a function that changes a copy of the node; a new node has none to
  // offer. The last field is true when the node was written as online, and also after a failure,
  // since it is then open whether an online row was stored.
  told({node.ID, node.NodeID, nullptr, !st.ok() || node.Status == models::kNodeOnline});
  return st;
}

base::Result<models::Node> NodeRepository::FindByNodeID(const std::string& nodeID) const {
  return internal::FindOne(*db_, Nodes(), "WHERE node_id = ? ORDER BY id LIMIT 1", {nodeID});
}

base::Result<models::Node> NodeRepository::FindByID(uint64_t id) const {
  // Two statements, the second keyed by the row id the first returned. If the second fails the
  // whole lookup fails, so a caller does not get a node whose list is empty merely because of an
  // error.
  QV_ASSIGN_OR_RETURN(models::Node node,
                      internal::FindOne(*db_, Nodes(), "WHERE id = ? ORDER BY id LIMIT 1", {id}));
  QV_ASSIGN_OR_RETURN(node.UnlockStatuses,
                      internal::FindAll(*db_, UnlockStatuses(), "WHERE node_id = ?", {node.ID}));
  return node;
}

// Stamps the time and hands over to the overload below, which keeps the unlock statuses and tells
// the feed. Telling it here as well would report one write twice.
base::Status NodeRepository::Update(models::Node& node) const {
  internal::StampUpdate(node, base::Time::Now());
  return Update(node, Nodes().names());
}

base::Status NodeRepository::Update(models::Node& node, const std::vector<std::string_view>& columns) const {
  // The row read back has no unlock statuses; the caller's list stays.
  std::vector<models::UnlockStatus> statuses = std::move(node.UnlockStatuses);
  // The list was moved out above because Patch replaces the record with the row it reads back. It
  // is put back whether or not Patch succeeded, so no return may come between the two lines.
  base::Status st = internal::Patch(*db_, Nodes(), node, columns);
  node.UnlockStatuses = std::move(statuses);
  // Status is read after Patch: on success it is the stored value, even when the caller's columns
  // did not include status.
  told({node.ID, "", nullptr, !st.ok() || node.Status == models::kNodeOnline});
  return st;
}

// The call that moves last_heartbeat, the time SetOfflineIfSilent compares. It does so for
// whatever status is given, not just for online.
base::Status NodeRepository::UpdateStatus(const std::string& nodeID, const std::string& status,
                                          const std::string& warpStatus) const {
  // One reading of the clock serves both time columns and the function told to the feed, so a
  // changed copy carries the same times as the row.
  const base::Time now = base::Time::Now();
  base::Status st =
      UpdateNodesByNodeID(*db_, nodeID, {"status", "warp_status", "last_heartbeat", "updated_at"},
                          {status, warpStatus, now, now});
  // The row id is not known here, so 0 is told and the text node id names the node. The function
  // captures its values by copy, since the parameters are references that may be gone if it runs
  // after this call.
  told({0, nodeID,
        [status, warpStatus, now](models::Node& n) {
          n.Status = status;
          n.WARPStatus = warpStatus;
          n.LastHeartbeat = now;
          n.UpdatedAt = now;
        },
        status == models::kNodeOnline});
  return st;
}

// Leaves last_heartbeat alone: a changed address does not count as a sign of life for
// SetOfflineIfSilent.
base::Status NodeRepository::UpdateIP(const std::string& nodeID, const std::string& newIP,
                                      const std::string& ipRegion) const {
  const base::Time now = base::Time::Now();
  base::Status st =
      UpdateNodesByNodeID(*db_, nodeID, {"current_ip", "ip_region", "updated_at"}, {newIP, ipRegion, now});
  // The last field is left out and takes its default, as this write says nothing about the node's
  // status.
  told({0, nodeID, [newIP, ipRegion, now](models::Node& n) {
          n.CurrentIP = newIP;
          n.IPRegion = ipRegion;
          n.UpdatedAt = now;
        }});
  return st;
}

// Stores the number given as the new count, not as a difference. Like UpdateIP it leaves status
// and last_heartbeat untouched.
base::Status NodeRepository::UpdateConnections(const std::string& nodeID, int64_t connections) const {
  const base::Time now = base::Time::Now();
  base::Status st =
      UpdateNodesByNodeID(*db_, nodeID, {"current_connections", "updated_at"}, {connections, now});
  told({0, nodeID, [connections, now](models::Node& n) {
          n.CurrentConnections = connections;
          n.UpdatedAt = now;
        }});
  return st;
}

// Shared by List and ListOnline. `where` is pasted into the SQL, so it should be fixed text from
// the code, with values passed through args. An empty `where` leaves just the ORDER BY.
base::Result<std::vector<models::Node>> NodeRepository::ListWhere(const char* where,
                                                                  const std::vector<Value>& args) const {
  // In id order: PostgreSQL returns unordered rows in the order of their last
  // update, which every heartbeat changes, and the selection's round robin and
  // ties follow this order.
  QV_ASSIGN_OR_RETURN(std::vector<models::Node> nodes,
                      internal::FindAll(*db_, Nodes(), std::string(where) + " ORDER BY id", args));
  // Maps a row id to positions in `nodes`, not to pointers. The vector does not change size after
  // this, so the positions hold.
  std::map<uint64_t, std::vector<size_t>> byID;
  for (size_t i = 0; i < nodes.size(); ++i) byID[nodes[i].ID].push_back(i);
  // The unlock statuses of all loaded nodes, in batches that stay well inside the
  // databases' limits on bound parameters.
  constexpr size_t kBatch = 500;
  std::vector<uint64_t> ids;
  ids.reserve(byID.size());
  for (const auto& [id, _] : byID) ids.push_back(id);
  // With 1200 nodes the batches start at 0, 500 and 1000 and hold 500, 500 and 200 ids. With no
  // nodes the loop does not run, so an empty IN list is never sent.
  for (size_t start = 0; start < ids.size(); start += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - start);
    std::vector<Value> in;
    in.reserve(n);
    for (size_t i = 0; i < n; ++i) in.emplace_back(ids[start + i]);
    // One query per batch instead of one per node. A failure in one batch fails the whole list
    // rather than returning nodes with some statuses left out.
    QV_ASSIGN_OR_RETURN(
        const std::vector<models::UnlockStatus> statuses,
        internal::FindAll(*db_, UnlockStatuses(), "WHERE node_id IN (" + internal::Marks(n) + ")", in));
    for (const models::UnlockStatus& s : statuses) {
      auto it = byID.find(s.NodeID);
      if (it == byID.end()) continue;
      // The status is copied, not moved, because the inner list may hold more than one position.
      for (size_t idx : it->second) nodes[idx].UnlockStatuses.push_back(s);
    }
  }
  return nodes;
}

base::Result<std::vector<models::Node>> NodeRepository::List() const {
  return ListWhere("", {});
}

base::Result<std::vector<models::Node>> NodeRepository::ListOnline() const {
  return ListWhere("WHERE status = ?", {std::string(models::kNodeOnline)});
}

// Test and write are one UPDATE, so there is no gap between them in which a heartbeat could be
// overwritten. The row count then tells the caller whether this call made the change; when two
// instances try it, the one whose statement no longer matches gets false.
base::Result<bool> NodeRepository::SetOfflineIfSilent(const std::string& nodeID,
                                                      const base::Time& heardBefore) const {
  // SQLite holds times as text with the local offset of whoever wrote them; its
  // julianday() reads that form (offset included), so the comparison is by
  // instant, not by text.
  const char* silent = db_->dialect() == db::Dialect::kSQLite
                           ? "(last_heartbeat IS NULL OR julianday(last_heartbeat) < julianday(?))"
                           : "(last_heartbeat IS NULL OR last_heartbeat < ?)";
  const base::Time now = base::Time::Now();
  // The arguments follow the marks of the condition: node id, the online status, then the time
  // limit. last_heartbeat is not written, so the row still shows when the node was last heard.
  auto res = internal::UpdateWhere(*db_, Nodes().name(), {"status", "updated_at"},
                                   {std::string(models::kNodeOffline), now},
                                   std::string("node_id = ? AND status = ? AND ") + silent,
                                   {nodeID, std::string(models::kNodeOnline), heardBefore});
  // After an error it is unknown whether the row changed, so the feed gets the node id without a
  // function to apply.
  if (!res.ok()) {
    told({0, nodeID, nullptr, false});
    return res.error();
  }
  // No row matched: the node is unknown, not online, or was heard in time. Nothing was written, so
  // there is nothing to tell.
  if (res->rows_affected == 0) return false;
  // Repeats the conditions of the UPDATE on the copy, which may have taken in a newer heartbeat by
  // the time this runs. With a limit of 12:00:00, a copy last heard at 11:59:50 or not at all goes
  // offline; one heard at 12:00:05, or at exactly 12:00:00, stays online, just as `<` decides in
  // the SQL.
  told({0, nodeID, [heardBefore, now](models::Node& n) {
          if (n.Status != models::kNodeOnline) return;
          if (n.LastHeartbeat && !(*n.LastHeartbeat < heardBefore)) return;
          n.Status = std::string(models::kNodeOffline);
          n.UpdatedAt = now;
        }});
  return true;
}

// Told by row id alone, with an empty node id, because the text id is not read before the row
// goes.
base::Status NodeRepository::Delete(uint64_t id) const {
  base::Status st = internal::DeleteByID(*db_, Nodes().name(), id);
  told({id, "", nullptr, false});
  return st;
}

// ---------------------------------------------------------------- unlock statuses

base::Status UnlockStatusRepository::Upsert(uint64_t nodeID, const std::string& service, bool unlocked,
                                            const std::string& region) const {
  // The private upsert runs the SQL; this method adds the telling. Without a feed the function
  // below would have no taker, so it is not built.
  base::Status st = upsert(nodeID, service, unlocked, region);
  if (!feed_) return st;
  // Starts without a function. If the statement failed it stays that way, and listeners learn only
  // which node was concerned, not values that may not have been stored.
  NodeWrite w{nodeID, "", nullptr, false};
  // The database's own clock stamps the row on PostgreSQL: the copy's time is close to it.
  const base::Time now = base::Time::Now();
  if (st.ok()) {
    // Does to a copy what ON CONFLICT does to the table: a status of the same service is
    // overwritten in place, and otherwise a new one is appended. The return inside the loop is
    // what prevents both from happening.
    w.apply = [nodeID, service, unlocked, region, now](models::Node& n) {
      for (models::UnlockStatus& u : n.UnlockStatuses) {
        if (u.Service != service) continue;
        u.Unlocked = unlocked;
        u.Region = region;
        u.DetectedAt = now;
        return;
      }
      models::UnlockStatus u;
      u.NodeID = nodeID;
      u.Service = service;
      u.Unlocked = unlocked;
      u.Region = region;
      u.DetectedAt = now;
      n.UnlockStatuses.push_back(std::move(u));
    };
  }
  feed_->NodeWritten(w);
  return st;
}

// ON CONFLICT (node_id, service) needs a unique index or constraint on exactly these two columns;
// both databases reject the statement without one. EXCLUDED stands for the row that the INSERT
// tried to add.
base::Status UnlockStatusRepository::upsert(uint64_t nodeID, const std::string& service, bool unlocked,
                                            const std::string& region) const {
  if (db_->dialect() == db::Dialect::kPostgres) {
    QV_RETURN_IF_ERROR(
        db_->Exec("INSERT INTO unlock_statuses (node_id, service, unlocked, region, detected_at)\n"
                  "VALUES (?, ?, ?, ?, NOW())\n"
                  "ON CONFLICT (node_id, service)\n"
                  "DO UPDATE SET unlocked = EXCLUDED.unlocked, region = EXCLUDED.region, detected_at = NOW()",
                  {nodeID, service, unlocked, region}));
    return {};
  }
  // SQLite: the service's own clock in both places where PostgreSQL's text has NOW().
  const base::Time now = base::Time::Now();
  // `now` is bound twice, once for the inserted row and once for the overwritten one, which makes
  // six arguments for six marks.
  QV_RETURN_IF_ERROR(
      db_->Exec("INSERT INTO unlock_statuses (node_id, service, unlocked, region, detected_at)\n"
                "VALUES (?, ?, ?, ?, ?)\n"
                "ON CONFLICT (node_id, service)\n"
                "DO UPDATE SET unlocked = EXCLUDED.unlocked, region = EXCLUDED.region, detected_at = ?",
                {nodeID, service, unlocked, region, now, now}));
  return {};
}

// ---------------------------------------------------------------- node statistics

base::Result<bool> NodeStatsRepository::Upsert(const models::NodeStats& s) const {
  // INSERT ... SELECT, so that the row is only written for a node that exists.
  // PostgreSQL types the bare parameters of a SELECT list as text, hence the casts.
  const bool pg = db_->dialect() == db::Dialect::kPostgres;
  // as("bigint") gives "CAST(? AS bigint)" on PostgreSQL and a plain "?" on SQLite, so the number
  // and order of marks are the same on both.
  auto as = [pg](const char* type) { return pg ? std::string("CAST(? AS ") + type + ")" : std::string("?"); };
  // For an unknown node id the SELECT yields no row, so there is nothing to insert and no conflict
  // to resolve. Checking in the same statement saves a separate lookup, whose answer could be out
  // of date by the time of the insert.
  const std::string sql =
      "INSERT INTO node_stats (node_id, connections, cpu_usage, memory_usage, network_in_mbps, "
      "network_out_mbps, updated_at)\n"
      "SELECT " +
      as("text") + ", " + as("bigint") + ", " + as("double precision") + ", " + as("double precision") +
      ", " + as("double precision") + ", " + as("double precision") + ", " + as("timestamptz") +
      " WHERE EXISTS (SELECT 1 FROM nodes WHERE node_id = ?)\n"
      "ON CONFLICT (node_id)\n"
      "DO UPDATE SET connections = EXCLUDED.connections, cpu_usage = EXCLUDED.cpu_usage, "
      "memory_usage = EXCLUDED.memory_usage, network_in_mbps = EXCLUDED.network_in_mbps, "
      "network_out_mbps = EXCLUDED.network_out_mbps, updated_at = EXCLUDED.updated_at";
  // Eight arguments for eight marks: seven for the column list in its order, then the node id
  // again for the EXISTS test.
  QV_ASSIGN_OR_RETURN(const db::ExecResult res,
                      db_->Exec(sql, {s.NodeID, s.Connections, s.CPUUsage, s.MemoryUsage, s.NetworkInMbps,
                                      s.NetworkOutMbps, s.LastUpdate, s.NodeID}));
  // An inserted and an overwritten row both count as affected, so false means that no node has
  // this id.
  return res.rows_affected > 0;
}

base::Result<std::vector<models::NodeStats>> NodeStatsRepository::List() const {
  // The fields below are read by position, 0 to 6, so a change to this column list must be matched
  // there.
  QV_ASSIGN_OR_RETURN(const db::Rows rows,
                      db_->Query("SELECT node_id, connections, cpu_usage, memory_usage, network_in_mbps, "
                                 "network_out_mbps, updated_at FROM node_stats"));
  std::vector<models::NodeStats> out;
  out.reserve(rows.rows.size());
  for (const auto& r : rows.rows) {
    models::NodeStats s;
    s.NodeID = r.Text(0);
    s.Connections = r.Int(1);
    s.CPUUsage = r.Double(2);
    s.MemoryUsage = r.Double(3);
    s.NetworkInMbps = r.Double(4);
    s.NetworkOutMbps = r.Double(5);
    s.LastUpdate = r.Time(6);
    out.push_back(std::move(s));
  }
  return out;
}

// ---------------------------------------------------------------- IP-change logs

base::Status IPChangeLogRepository::Create(models::IPChangeLog& log) const {
  // Goes straight to the insert: this repository has no feed, so a new log entry is not announced.
  return internal::Insert(*db_, IPChangeLogs(), log);
}

// ---------------------------------------------------------------- IP-refresh rules

base::Status IPRefreshRuleRepository::Create(models::IPRefreshRule& rule, bool enabledGiven) const {
  // A bool cannot show whether false was sent or left out, hence the flag. A rule sent with
  // enabled false and enabledGiven true is stored disabled; with enabledGiven false the member is
  // set to the column default first. This has to precede Insert, which takes its values from the
  // record.
  if (!enabledGiven) IPRefreshRules().SetDefault(rule, "enabled");
  return internal::Insert(*db_, IPRefreshRules(), rule);
}

base::Result<models::IPRefreshRule> IPRefreshRuleRepository::FindByID(uint64_t id) const {
  return internal::FindOne(*db_, IPRefreshRules(), "WHERE id = ? ORDER BY id LIMIT 1", {id});
}

// No condition and no ORDER BY: the rules come in whatever order the database returns them.
base::Result<std::vector<models::IPRefreshRule>> IPRefreshRuleRepository::List() const {
  return internal::FindAll(*db_, IPRefreshRules());
}

base::Status IPRefreshRuleRepository::Update(models::IPRefreshRule& rule) const {
  // Stamped first because names() covers updated_at, which Patch writes from the record.
  internal::StampUpdate(rule, base::Time::Now());
  return internal::Patch(*db_, IPRefreshRules(), rule, IPRefreshRules().names());
}

base::Status IPRefreshRuleRepository::Update(models::IPRefreshRule& rule,
                                             const std::vector<std::string_view>& columns) const {
  // Passes on only the caller's columns, so an update of the cooldown alone leaves a concurrent
  // change of `enabled` in place.
  return internal::Patch(*db_, IPRefreshRules(), rule, columns);
}

base::Status IPRefreshRuleRepository::Delete(uint64_t id) const {
  return internal::DeleteByID(*db_, IPRefreshRules().name(), id);
}

// ---------------------------------------------------------------- install status

base::Status CreateInstallStatus(db::Database& d, models::InstallStatus& s) {
  return internal::Insert(d, InstallStatuses(), s);
}

base::Result<models::InstallStatus> FirstInstallStatus(db::Database& d) {
  // No condition and so no arguments. With no install record the result is db::ErrNotFound, which
  // callers must tell apart from a database failure.
  return internal::FindOne(d, InstallStatuses(), "ORDER BY id LIMIT 1", {});
}

// ---------------------------------------------------------------- constructors

UserRepository NewUserRepository(DB db) {
  // Built without a feed, as are the node and unlock status repositories below, so their writes
  // are announced to nobody. Code whose writes must reach the caches should take its repositories
  // from NewRepositories.
  return UserRepository(std::move(db));
}
NodeRepository NewNodeRepository(DB db) {
  return NodeRepository(std::move(db));
}
UnlockStatusRepository NewUnlockStatusRepository(DB db) {
  return UnlockStatusRepository(std::move(db));
}
IPChangeLogRepository NewIPChangeLogRepository(DB db) {
  return IPChangeLogRepository(std::move(db));
}
ConnectionLogRepository NewConnectionLogRepository(DB db) {
  return ConnectionLogRepository(std::move(db));
}
IPRefreshRuleRepository NewIPRefreshRuleRepository(DB db) {
  return IPRefreshRuleRepository(std::move(db));
}
NodeStatsRepository NewNodeStatsRepository(DB db) {
  return NodeStatsRepository(std::move(db));
}

Repositories NewRepositories(DB db) {
  // One feed goes to the user, node and unlock status repositories and into the bundle, so a
  // listener on Feed hears the writes of all three. A separate feed for each would split them.
  auto feed = std::make_shared<WriteFeed>();
  // The values fill the struct by position, so they must stay in the order of its members. Each
  // `db` is a copy of the shared pointer: the repositories use one database handle and keep it
  // alive together.
  return Repositories{
      UserRepository(db, feed),     NodeRepository(db, feed),       UnlockStatusRepository(db, feed),
      NewIPChangeLogRepository(db), NewConnectionLogRepository(db), NewIPRefreshRuleRepository(db),
      NewNodeStatsRepository(db),   NewTrafficRepository(db),       feed};
}

}  // namespace repository
