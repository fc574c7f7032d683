#include "repository/repository.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace repository {
namespace {

using db::Value;

Value Opt(const std::optional<uint64_t>& v) {
  return v ? Value(*v) : Value(db::Null{});
}
Value Opt(const std::optional<base::Time>& v) {
  return v ? Value(*v) : Value(db::Null{});
}

std::string Join(const std::vector<std::string_view>& cols, std::string_view suffix = "") {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out.append(", ");
    out.append(cols[i]).append(suffix);
  }
  return out;
}

std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(i ? ", ?" : "?");
  return out;
}

// On PostgreSQL a row written with an explicit id does not move the table's id
// sequence; move it past the largest id so that later inserts do not collide.
// `table` is one of the service's own table names, never outside input.
base::Status AdvanceIDSequence(db::Database& d, std::string_view table) {
  if (d.dialect() != db::Dialect::kPostgres) return {};
  const std::string t(table);
  auto s =
      d.Exec("SELECT setval(pg_get_serial_sequence('" + t + "', 'id'), (SELECT MAX(id) FROM " + t + "))");
  if (!s.ok()) return s.error();
  return {};
}

// Inserts a row. `cols`/`vals` exclude the id; a non-zero id is written as given.
base::Result<uint64_t> InsertRow(db::Database& d, std::string_view table,
                                 const std::vector<std::string_view>& cols, std::vector<Value> vals,
                                 uint64_t id) {
  if (id == 0) {
    std::string sql =
        "INSERT INTO " + std::string(table) + " (" + Join(cols) + ") VALUES (" + Marks(cols.size()) + ")";
    return d.Insert(sql, vals);
  }
  std::string sql = "INSERT INTO " + std::string(table) + " (id, " + Join(cols) + ") VALUES (" +
                    Marks(cols.size() + 1) + ")";
  vals.insert(vals.begin(), Value(id));
  auto r = d.Exec(sql, vals);
  if (!r.ok()) return r.error();
  if (auto s = AdvanceIDSequence(d, table); !s.ok()) return s.error();
  return id;
}

// Whole-record write by id: an UPDATE of every column; when it matched no row, the
// record is inserted under its id, replacing whatever row holds that id.
base::Status SaveRow(db::Database& d, std::string_view table, const std::vector<std::string_view>& cols,
                     const std::vector<Value>& vals, uint64_t id, std::string_view extraWhere = "") {
  std::string sql = "UPDATE " + std::string(table) + " SET " + Join(cols, " = ?") + " WHERE ";
  if (!extraWhere.empty()) sql.append(extraWhere).append(" AND ");
  sql.append("id = ?");
  std::vector<Value> args = vals;
  args.emplace_back(id);
  auto r = d.Exec(sql, args);
  if (!r.ok()) return r.error();
  if (r->rows_affected > 0) return {};
  std::string ins = "INSERT INTO " + std::string(table) + " (id, " + Join(cols) + ") VALUES (" +
                    Marks(cols.size() + 1) + ") ON CONFLICT (id) DO UPDATE SET ";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) ins.append(", ");
    ins.append(cols[i]).append(" = excluded.").append(cols[i]);
  }
  std::vector<Value> iargs;
  iargs.reserve(vals.size() + 1);
  iargs.emplace_back(id);
  iargs.insert(iargs.end(), vals.begin(), vals.end());
  auto ir = d.Exec(ins, iargs);
  if (!ir.ok()) return ir.error();
  if (auto s = AdvanceIDSequence(d, table); !s.ok()) return s.error();
  return {};
}

void Stamp(base::Time& created, base::Time& updated, const base::Time& now) {
  if (created.IsZero()) created = now;
  if (updated.IsZero()) updated = now;
}

// ---- users

const std::vector<std::string_view> kUserCols = {
    "username",      "password_hash", "traffic_quota", "traffic_used", "expire_at",
    "node_group_id", "status",        "created_at",    "updated_at",   "deleted_at"};
constexpr const char* kUserSelect =
    "SELECT id, username, password_hash, traffic_quota, traffic_used, expire_at, node_group_id, status, "
    "created_at, updated_at, deleted_at FROM users";

std::vector<Value> UserValues(const models::User& u) {
  return {u.Username,         u.PasswordHash, u.TrafficQuota, u.TrafficUsed, Opt(u.ExpireAt),
          Opt(u.NodeGroupID), u.Status,       u.CreatedAt,    u.UpdatedAt,   Opt(u.DeletedAt)};
}

models::User ScanUser(const db::Row& r) {
  models::User u;
  u.ID = r.Uint(0);
  u.Username = r.Text(1);
  u.PasswordHash = r.Text(2);
  u.TrafficQuota = r.Int(3);
  u.TrafficUsed = r.Int(4);
  u.ExpireAt = r.OptTime(5);
  u.NodeGroupID = r.OptUint(6);
  u.Status = r.Text(7);
  u.CreatedAt = r.Time(8);
  u.UpdatedAt = r.Time(9);
  u.DeletedAt = r.OptTime(10);
  return u;
}

// ---- nodes

const std::vector<std::string_view> kNodeCols = {"node_id",
                                                 "name",
                                                 "host",
                                                 "port",
                                                 "region",
                                                 "country",
                                                 "current_ip",
                                                 "ip_region",
                                                 "weight",
                                                 "max_connections",
                                                 "current_connections",
                                                 "status",
                                                 "warp_status",
                                                 "node_group_id",
                                                 "created_at",
                                                 "updated_at",
                                                 "last_heartbeat"};
constexpr const char* kNodeSelect =
    "SELECT id, node_id, name, host, port, region, country, current_ip, ip_region, weight, max_connections, "
    "current_connections, status, warp_status, node_group_id, created_at, updated_at, last_heartbeat FROM "
    "nodes";

std::vector<Value> NodeValues(const models::Node& n) {
  return {n.NodeID,
          n.Name,
          n.Host,
          n.Port,
          n.Region,
          n.Country,
          n.CurrentIP,
          n.IPRegion,
          n.Weight,
          n.MaxConnections,
          n.CurrentConnections,
          n.Status,
          n.WARPStatus,
          Opt(n.NodeGroupID),
          n.CreatedAt,
          n.UpdatedAt,
          Opt(n.LastHeartbeat)};
}

models::Node ScanNode(const db::Row& r) {
  models::Node n;
  n.ID = r.Uint(0);
  n.NodeID = r.Text(1);
  n.Name = r.Text(2);
  n.Host = r.Text(3);
  n.Port = r.Int(4);
  n.Region = r.Text(5);
  n.Country = r.Text(6);
  n.CurrentIP = r.Text(7);
  n.IPRegion = r.Text(8);
  n.Weight = r.Int(9);
  n.MaxConnections = r.Int(10);
  n.CurrentConnections = r.Int(11);
  n.Status = r.Text(12);
  n.WARPStatus = r.Text(13);
  n.NodeGroupID = r.OptUint(14);
  n.CreatedAt = r.Time(15);
  n.UpdatedAt = r.Time(16);
  n.LastHeartbeat = r.OptTime(17);
  return n;
}

constexpr const char* kUnlockSelect =
    "SELECT id, node_id, service, unlocked, region, detected_at FROM unlock_statuses";

models::UnlockStatus ScanUnlock(const db::Row& r) {
  models::UnlockStatus s;
  s.ID = r.Uint(0);
  s.NodeID = r.Uint(1);
  s.Service = r.Text(2);
  s.Unlocked = r.Bool(3);
  s.Region = r.Text(4);
  s.DetectedAt = r.Time(5);
  return s;
}

// ---- rules

const std::vector<std::string_view> kRuleCols = {"node_group_id", "trigger_type", "trigger_value", "cooldown",
                                                 "enabled",       "created_at",   "updated_at"};
constexpr const char* kRuleSelect =
    "SELECT id, node_group_id, trigger_type, trigger_value, cooldown, enabled, created_at, updated_at "
    "FROM ip_refresh_rules";

std::vector<Value> RuleValues(const models::IPRefreshRule& r) {
  return {Opt(r.NodeGroupID), r.TriggerType, r.TriggerValue, r.Cooldown, r.Enabled, r.CreatedAt, r.UpdatedAt};
}

models::IPRefreshRule ScanRule(const db::Row& r) {
  models::IPRefreshRule x;
  x.ID = r.Uint(0);
  x.NodeGroupID = r.OptUint(1);
  x.TriggerType = r.Text(2);
  x.TriggerValue = r.Text(3);
  x.Cooldown = r.Int(4);
  x.Enabled = r.Bool(5);
  x.CreatedAt = r.Time(6);
  x.UpdatedAt = r.Time(7);
  return x;
}

}  // namespace

// ---------------------------------------------------------------- users

base::Status UserRepository::Create(models::User& user) const {
  const base::Time now = base::Time::Now();
  Stamp(user.CreatedAt, user.UpdatedAt, now);
  if (user.Status.empty()) user.Status = "active";
  auto id = InsertRow(*db_, "users", kUserCols, UserValues(user), user.ID);
  if (!id.ok()) return id.error();
  user.ID = *id;
  return {};
}

base::Result<models::User> UserRepository::FindByUsername(const std::string& username) const {
  auto row = db_->QueryOne(
      std::string(kUserSelect) + " WHERE username = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
      {username});
  if (!row.ok()) return row.error();
  return ScanUser(*row);
}

base::Result<models::User> UserRepository::FindByID(uint64_t id) const {
  auto row = db_->QueryOne(
      std::string(kUserSelect) + " WHERE id = ? AND deleted_at IS NULL ORDER BY id LIMIT 1", {id});
  if (!row.ok()) return row.error();
  return ScanUser(*row);
}

base::Status UserRepository::Update(models::User& user) const {
  const base::Time now = base::Time::Now();
  user.UpdatedAt = now;
  if (user.CreatedAt.IsZero()) user.CreatedAt = now;
  return SaveRow(*db_, "users", kUserCols, UserValues(user), user.ID, "deleted_at IS NULL");
}

base::Result<std::pair<std::vector<models::User>, int64_t>> UserRepository::List(int64_t offset,
                                                                                 int64_t limit) const {
  int64_t total = 0;
  if (auto c = db_->QueryOne("SELECT count(*) FROM users WHERE deleted_at IS NULL"); c.ok())
    total = c->Int(0);
  std::string sql = std::string(kUserSelect) + " WHERE deleted_at IS NULL";
  std::vector<Value> args;
  if (limit >= 0) {
    sql.append(" LIMIT ?");
    args.emplace_back(limit);
  } else if (offset > 0 && db_->dialect() == db::Dialect::kSQLite) {
    sql.append(" LIMIT -1");  // SQLite takes OFFSET only after a LIMIT
  }
  if (offset > 0) {
    sql.append(" OFFSET ?");
    args.emplace_back(offset);
  }
  auto rows = db_->Query(sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<models::User> users;
  users.reserve(rows->rows.size());
  for (const auto& r : rows->rows) users.push_back(ScanUser(r));
  return std::make_pair(std::move(users), total);
}

base::Status UserRepository::Delete(uint64_t id) const {
  auto r = db_->Exec("UPDATE users SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                     {base::Time::Now(), id});
  if (!r.ok()) return r.error();
  return {};
}

// ---------------------------------------------------------------- nodes

base::Status NodeRepository::Create(models::Node& node) const {
  const base::Time now = base::Time::Now();
  Stamp(node.CreatedAt, node.UpdatedAt, now);
  if (node.Port == 0) node.Port = 1080;
  if (node.Weight == 0) node.Weight = 100;
  if (node.MaxConnections == 0) node.MaxConnections = 1000;
  if (node.Status.empty()) node.Status = "offline";
  if (node.WARPStatus.empty()) node.WARPStatus = "disconnected";
  auto id = InsertRow(*db_, "nodes", kNodeCols, NodeValues(node), node.ID);
  if (!id.ok()) return id.error();
  node.ID = *id;
  return {};
}

base::Result<models::Node> NodeRepository::FindByNodeID(const std::string& nodeID) const {
  auto row = db_->QueryOne(std::string(kNodeSelect) + " WHERE node_id = ? ORDER BY id LIMIT 1", {nodeID});
  if (!row.ok()) return row.error();
  return ScanNode(*row);
}

base::Result<models::Node> NodeRepository::FindByID(uint64_t id) const {
  auto row = db_->QueryOne(std::string(kNodeSelect) + " WHERE id = ? ORDER BY id LIMIT 1", {id});
  if (!row.ok()) return row.error();
  models::Node node = ScanNode(*row);
  auto st = db_->Query(std::string(kUnlockSelect) + " WHERE node_id = ?", {node.ID});
  if (!st.ok()) return st.error();
  for (const auto& r : st->rows) node.UnlockStatuses.push_back(ScanUnlock(r));
  return node;
}

base::Status NodeRepository::Update(models::Node& node) const {
  const base::Time now = base::Time::Now();
  node.UpdatedAt = now;
  if (node.CreatedAt.IsZero()) node.CreatedAt = now;
  return SaveRow(*db_, "nodes", kNodeCols, NodeValues(node), node.ID);
}

base::Status NodeRepository::UpdateStatus(const std::string& nodeID, const std::string& status,
                                          const std::string& warpStatus) const {
  const base::Time now = base::Time::Now();
  auto r = db_->Exec(
      "UPDATE nodes SET status = ?, warp_status = ?, last_heartbeat = ?, updated_at = ? WHERE node_id = ?",
      {status, warpStatus, now, now, nodeID});
  if (!r.ok()) return r.error();
  return {};
}

base::Status NodeRepository::UpdateIP(const std::string& nodeID, const std::string& newIP,
                                      const std::string& ipRegion) const {
  auto r = db_->Exec("UPDATE nodes SET current_ip = ?, ip_region = ?, updated_at = ? WHERE node_id = ?",
                     {newIP, ipRegion, base::Time::Now(), nodeID});
  if (!r.ok()) return r.error();
  return {};
}

base::Status NodeRepository::UpdateConnections(const std::string& nodeID, int64_t connections) const {
  auto r = db_->Exec("UPDATE nodes SET current_connections = ?, updated_at = ? WHERE node_id = ?",
                     {connections, base::Time::Now(), nodeID});
  if (!r.ok()) return r.error();
  return {};
}

base::Result<std::vector<models::Node>> NodeRepository::ListWhere(const char* where,
                                                                  const std::vector<Value>& args) const {
  auto rows = db_->Query(std::string(kNodeSelect) + where, args);
  if (!rows.ok()) return rows.error();
  std::vector<models::Node> nodes;
  nodes.reserve(rows->rows.size());
  std::map<uint64_t, std::vector<size_t>> byID;
  for (const auto& r : rows->rows) {
    nodes.push_back(ScanNode(r));
    byID[nodes.back().ID].push_back(nodes.size() - 1);
  }
  // The unlock statuses of all loaded nodes, in batches that stay well inside the
  // databases' limits on bound parameters.
  constexpr size_t kBatch = 500;
  std::vector<uint64_t> ids;
  ids.reserve(byID.size());
  for (const auto& [id, _] : byID) ids.push_back(id);
  for (size_t start = 0; start < ids.size(); start += kBatch) {
    const size_t n = std::min(kBatch, ids.size() - start);
    std::vector<Value> in;
    in.reserve(n);
    for (size_t i = 0; i < n; ++i) in.emplace_back(ids[start + i]);
    auto st = db_->Query(std::string(kUnlockSelect) + " WHERE node_id IN (" + Marks(n) + ")", in);
    if (!st.ok()) return st.error();
    for (const auto& r : st->rows) {
      models::UnlockStatus s = ScanUnlock(r);
      auto it = byID.find(s.NodeID);
      if (it == byID.end()) continue;
      for (size_t idx : it->second) nodes[idx].UnlockStatuses.push_back(s);
    }
  }
  return nodes;
}

base::Result<std::vector<models::Node>> NodeRepository::List() const {
  return ListWhere("", {});
}

base::Result<std::vector<models::Node>> NodeRepository::ListOnline() const {
  return ListWhere(" WHERE status = ?", {std::string("online")});
}

base::Status NodeRepository::Delete(uint64_t id) const {
  auto r = db_->Exec("DELETE FROM nodes WHERE id = ?", {id});
  if (!r.ok()) return r.error();
  return {};
}

// ---------------------------------------------------------------- unlock statuses

base::Status UnlockStatusRepository::Upsert(uint64_t nodeID, const std::string& service, bool unlocked,
                                            const std::string& region) const {
  base::Result<db::ExecResult> r = base::Error::New("unreachable");
  if (db_->dialect() == db::Dialect::kPostgres) {
    r = db_->Exec(
        "INSERT INTO unlock_statuses (node_id, service, unlocked, region, detected_at)\n"
        "VALUES (?, ?, ?, ?, NOW())\n"
        "ON CONFLICT (node_id, service)\n"
        "DO UPDATE SET unlocked = EXCLUDED.unlocked, region = EXCLUDED.region, detected_at = NOW()",
        {nodeID, service, unlocked, region});
  } else {
    const base::Time now = base::Time::Now();
    r = db_->Exec(
        "INSERT INTO unlock_statuses (node_id, service, unlocked, region, detected_at)\n"
        "VALUES (?, ?, ?, ?, ?)\n"
        "ON CONFLICT (node_id, service)\n"
        "DO UPDATE SET unlocked = EXCLUDED.unlocked, region = EXCLUDED.region, detected_at = ?",
        {nodeID, service, unlocked, region, now, now});
  }
  if (!r.ok()) return r.error();
  return {};
}

// ---------------------------------------------------------------- IP-change logs

base::Status IPChangeLogRepository::Create(models::IPChangeLog& log) const {
  if (log.CreatedAt.IsZero()) log.CreatedAt = base::Time::Now();
  auto id =
      InsertRow(*db_, "ip_change_logs", {"node_id", "old_ip", "new_ip", "reason", "success", "created_at"},
                {log.NodeID, log.OldIP, log.NewIP, log.Reason, log.Success, log.CreatedAt}, log.ID);
  if (!id.ok()) return id.error();
  log.ID = *id;
  return {};
}

// ---------------------------------------------------------------- IP-refresh rules

base::Status IPRefreshRuleRepository::Create(models::IPRefreshRule& rule, bool enabledGiven) const {
  const base::Time now = base::Time::Now();
  Stamp(rule.CreatedAt, rule.UpdatedAt, now);
  if (rule.Cooldown == 0) rule.Cooldown = 300;
  if (!enabledGiven) rule.Enabled = true;
  auto id = InsertRow(*db_, "ip_refresh_rules", kRuleCols, RuleValues(rule), rule.ID);
  if (!id.ok()) return id.error();
  rule.ID = *id;
  return {};
}

base::Result<models::IPRefreshRule> IPRefreshRuleRepository::FindByID(uint64_t id) const {
  auto row = db_->QueryOne(std::string(kRuleSelect) + " WHERE id = ? ORDER BY id LIMIT 1", {id});
  if (!row.ok()) return row.error();
  return ScanRule(*row);
}

base::Result<std::vector<models::IPRefreshRule>> IPRefreshRuleRepository::List() const {
  auto rows = db_->Query(kRuleSelect);
  if (!rows.ok()) return rows.error();
  std::vector<models::IPRefreshRule> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) out.push_back(ScanRule(r));
  return out;
}

base::Status IPRefreshRuleRepository::Update(models::IPRefreshRule& rule) const {
  const base::Time now = base::Time::Now();
  rule.UpdatedAt = now;
  if (rule.CreatedAt.IsZero()) rule.CreatedAt = now;
  return SaveRow(*db_, "ip_refresh_rules", kRuleCols, RuleValues(rule), rule.ID);
}

base::Status IPRefreshRuleRepository::Delete(uint64_t id) const {
  auto r = db_->Exec("DELETE FROM ip_refresh_rules WHERE id = ?", {id});
  if (!r.ok()) return r.error();
  return {};
}

// ---------------------------------------------------------------- install status

base::Status CreateInstallStatus(db::Database& d, models::InstallStatus& s) {
  const base::Time now = base::Time::Now();
  Stamp(s.CreatedAt, s.UpdatedAt, now);
  if (s.DbType.empty()) s.DbType = "sqlite";
  if (s.PlatformName.empty()) s.PlatformName = "Quorvel";
  auto id = InsertRow(
      d, "install_status",
      {"installed", "db_type", "redis_enabled", "admin_user", "platform_name", "created_at", "updated_at"},
      {s.Installed, s.DbType, s.RedisEnabled, s.AdminUser, s.PlatformName, s.CreatedAt, s.UpdatedAt}, s.ID);
  if (!id.ok()) return id.error();
  s.ID = *id;
  return {};
}

base::Result<models::InstallStatus> FirstInstallStatus(db::Database& d) {
  auto row = d.QueryOne(
      "SELECT id, installed, db_type, redis_enabled, admin_user, platform_name, created_at, updated_at "
      "FROM install_status ORDER BY id LIMIT 1");
  if (!row.ok()) return row.error();
  models::InstallStatus s;
  s.ID = row->Uint(0);
  s.Installed = row->Bool(1);
  s.DbType = row->Text(2);
  s.RedisEnabled = row->Bool(3);
  s.AdminUser = row->Text(4);
  s.PlatformName = row->Text(5);
  s.CreatedAt = row->Time(6);
  s.UpdatedAt = row->Time(7);
  return s;
}

// ---------------------------------------------------------------- constructors

UserRepository NewUserRepository(DB db) {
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

Repositories NewRepositories(DB db) {
  return Repositories{NewUserRepository(db),          NewNodeRepository(db),
                      NewUnlockStatusRepository(db),  NewIPChangeLogRepository(db),
                      NewConnectionLogRepository(db), NewIPRefreshRuleRepository(db)};
}

}  // namespace repository
