#include "db/schema.h"

namespace db {
namespace {

ColumnDef Col(std::string name, ColumnKind kind, bool not_null = false, std::string def = "") {
  ColumnDef c;
  c.name = std::move(name);
  c.kind = kind;
  c.not_null = not_null;
  c.default_value = std::move(def);
  return c;
}
ColumnDef Pk() {
  return Col("id", ColumnKind::kPrimaryKey, true);
}
ColumnDef Int(std::string name, std::string def = "", bool not_null = false) {
  return Col(std::move(name), ColumnKind::kInt, not_null, std::move(def));
}
ColumnDef Text(std::string name, int size, bool not_null = false, std::string def = "") {
  ColumnDef c = Col(std::move(name), ColumnKind::kSizedText, not_null, std::move(def));
  c.size = size;
  return c;
}
ColumnDef Named(std::string name, std::string type, bool not_null = false, std::string def = "") {
  ColumnDef c = Col(std::move(name), ColumnKind::kNamedType, not_null, std::move(def));
  c.named_type = std::move(type);
  return c;
}
ColumnDef Bool(std::string name, std::string def) {
  return Col(std::move(name), ColumnKind::kBool, false, std::move(def));
}
ColumnDef Time(std::string name) {
  return Col(std::move(name), ColumnKind::kTime);
}

constexpr bool kNotNull = true;

std::vector<TableDef> Build() {
  return {
      {"node_groups",
       {Pk(), Text("name", 64, kNotNull), Text("description", 255), Time("created_at"), Time("updated_at")},
       {},
       {}},
      {"users",
       {Pk(), Text("username", 64, kNotNull), Text("password_hash", 255, kNotNull), Int("traffic_quota", "0"),
        Int("traffic_used", "0"), Time("expire_at"), Int("node_group_id"),
        Named("status", "varchar(20)", false, "'active'"), Time("created_at"), Time("updated_at"),
        Time("deleted_at")},
       {{"fk_users_node_group", "node_group_id", "node_groups", "id"}},
       {{"idx_users_username", {"username"}, true}, {"idx_users_deleted_at", {"deleted_at"}, false}}},
      // Administrators beside the install record's admin_user, one row per user
      // id; the users' own table and JSON form stay as they are.
      {"administrators",
       {Pk(), Int("user_id", "", kNotNull), Time("created_at")},
       {{"fk_administrators_user", "user_id", "users", "id"}},
       {{"idx_administrators_user_id", {"user_id"}, true}}},
      {"nodes",
       {Pk(), Text("node_id", 64, kNotNull), Text("name", 64, kNotNull), Text("host", 255, kNotNull),
        Int("port", "1080"), Text("region", 32), Text("country", 32), Text("current_ip", 64),
        Text("ip_region", 32), Int("weight", "100"), Int("max_connections", "1000"),
        Int("current_connections", "0"), Named("status", "varchar(20)", false, "'offline'"),
        Named("warp_status", "varchar(20)", false, "'disconnected'"), Int("node_group_id"),
        Time("created_at"), Time("updated_at"), Time("last_heartbeat")},
       {{"fk_node_groups_nodes", "node_group_id", "node_groups", "id"}},
       {{"idx_nodes_node_id", {"node_id"}, true}}},
      {"unlock_statuses",
       {Pk(), Int("node_id", "", kNotNull), Text("service", 32, kNotNull), Bool("unlocked", "false"),
        Text("region", 32), Time("detected_at")},
       {{"fk_nodes_unlock_statuses", "node_id", "nodes", "id"}},
       {{"idx_node_service", {"node_id", "service"}, true}}},
      {"ip_change_logs",
       {Pk(), Int("node_id", "", kNotNull), Text("old_ip", 64), Text("new_ip", 64), Text("reason", 64),
        Bool("success", "true"), Time("created_at")},
       {},
       {{"idx_ip_change_logs_node_id", {"node_id"}, false}}},
      {"connection_logs",
       {Pk(), Int("user_id", "", kNotNull), Int("node_id", "", kNotNull), Text("client_ip", 64),
        Text("target_host", 255), Int("target_port"), Int("bytes_in", "0"), Int("bytes_out", "0"),
        Int("duration", "0"), Named("status", "varchar(20)"), Time("created_at")},
       {},
       {{"idx_connection_logs_user_id", {"user_id"}, false},
        {"idx_connection_logs_node_id", {"node_id"}, false},
        {"idx_connection_logs_created_at", {"created_at"}, false}}},
      {"ip_refresh_rules",
       {Pk(), Int("node_group_id"), Named("trigger_type", "varchar(32)", kNotNull),
        Named("trigger_value", "text"), Int("cooldown", "300"), Bool("enabled", "true"), Time("created_at"),
        Time("updated_at")},
       {},
       {}},
      {"install_status",
       {Pk(), Bool("installed", "false"), Named("db_type", "varchar(20)", false, "'sqlite'"),
        Bool("redis_enabled", "false"), Text("admin_user", 64),
        Text("platform_name", 128, false, "'Quorvel'"), Time("created_at"), Time("updated_at")},
       {},
       {}},
      // The figures of each node's last heartbeat, where every instance on the
      // database reads them. A table of its own rather than columns of `nodes`:
      // a heartbeat rewrites it every few seconds while an administrator's
      // whole-record write of a node leaves it alone, and a node's JSON form
      // stays as it is. Keyed by the text node id (the statistics cache's key).
      {"node_stats",
       {Pk(), Text("node_id", 64, kNotNull), Int("connections", "0"), Named("cpu_usage", "double precision"),
        Named("memory_usage", "double precision"), Named("network_in_mbps", "double precision"),
        Named("network_out_mbps", "double precision"), Time("updated_at")},
       {},
       {{"idx_node_stats_node_id", {"node_id"}, true}}},
      // One row per user and UTC day ("2006-01-02"): the bytes relayed for the user
      // that day, client to node (up) and node to client (down). No foreign key:
      // users are only ever soft-deleted, and their traffic stays counted.
      {"traffic_records",
       {Pk(), Int("user_id", "", kNotNull), Named("day", "varchar(10)", kNotNull), Int("bytes_up", "0"),
        Int("bytes_down", "0"), Time("created_at"), Time("updated_at")},
       {},
       {{"idx_traffic_records_user_day", {"user_id", "day"}, true},
        {"idx_traffic_records_day", {"day"}, false}}},
      // Sticky sessions: the node a user's session (a targeting parameter of the
      // SOCKS5 user name) is bound to, shared by every instance on the database.
      // expires_at is in Unix milliseconds, so that expiry compares as a number
      // in both dialects. No foreign keys: a binding outlives nothing but its TTL,
      // and a node or user that is gone simply no longer qualifies.
      {"sticky_sessions",
       {Pk(), Int("user_id", "", kNotNull), Text("session_id", 64, kNotNull), Text("node_id", 64, kNotNull),
        Int("expires_at", "", kNotNull)},
       {},
       {{"idx_sticky_sessions_user_session", {"user_id", "session_id"}, true},
        {"idx_sticky_sessions_expires_at", {"expires_at"}, false}}},
  };
}

}  // namespace

const std::vector<TableDef>& Schema() {
  static const std::vector<TableDef> tables = Build();
  return tables;
}

const ColumnDef* FindColumn(std::string_view table, std::string_view column) {
  for (const auto& t : Schema()) {
    if (t.name != table) continue;
    for (const auto& c : t.columns) {
      if (c.name == column) return &c;
    }
  }
  return nullptr;
}

std::string DefaultValue(const ColumnDef& c) {
  const std::string& d = c.default_value;
  if (d.size() < 2 || d.front() != '\'' || d.back() != '\'') return d;
  // A text literal: without its quotes, a doubled quote inside it as one.
  std::string out;
  for (size_t i = 1; i + 1 < d.size(); ++i) {
    out += d[i];
    if (d[i] == '\'' && d[i + 1] == '\'') ++i;
  }
  return out;
}

std::string ColumnType(Dialect dialect, const ColumnDef& c) {
  const bool lite = dialect == Dialect::kSQLite;
  switch (c.kind) {
    case ColumnKind::kPrimaryKey:
      return lite ? "integer" : "bigserial";
    case ColumnKind::kInt:
      return lite ? "integer" : "bigint";
    case ColumnKind::kSizedText:
      return lite ? "text" : "varchar(" + std::to_string(c.size) + ")";
    case ColumnKind::kNamedType:
      return c.named_type;
    case ColumnKind::kBool:
      return lite ? "numeric" : "boolean";
    case ColumnKind::kTime:
      return lite ? "datetime" : "timestamptz";
  }
  return "";
}

std::string ColumnSQL(Dialect dialect, const ColumnDef& c) {
  std::string out = QuoteIdent(c.name) + " " + ColumnType(dialect, c);
  if (c.kind == ColumnKind::kPrimaryKey) {
    // SQLite's integer primary key is the rowid (never null); bigserial is NOT NULL.
    if (dialect == Dialect::kSQLite) out += " PRIMARY KEY AUTOINCREMENT";
    return out;
  }
  if (c.not_null) out += " NOT NULL";
  if (!c.default_value.empty()) out += " DEFAULT " + c.default_value;
  return out;
}

std::string CreateTableSQL(Dialect dialect, const TableDef& t, const std::string& as_name) {
  std::string out = "CREATE TABLE " + QuoteIdent(as_name.empty() ? t.name : as_name) + " (";
  bool first = true;
  auto add = [&](const std::string& part) {
    if (!first) out += ",";
    out += part;
    first = false;
  };
  for (const auto& c : t.columns) add(ColumnSQL(dialect, c));
  if (dialect == Dialect::kPostgres) {
    for (const auto& c : t.columns) {
      if (c.kind == ColumnKind::kPrimaryKey) add("PRIMARY KEY (" + QuoteIdent(c.name) + ")");
    }
  }
  for (const auto& fk : t.foreign_keys) {
    add("CONSTRAINT " + QuoteIdent(fk.name) + " FOREIGN KEY (" + QuoteIdent(fk.column) + ") REFERENCES " +
        QuoteIdent(fk.ref_table) + "(" + QuoteIdent(fk.ref_column) + ")");
  }
  out += ")";
  return out;
}

std::string CreateIndexSQL(const TableDef& t, const IndexDef& ix) {
  std::string out = ix.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  out += QuoteIdent(ix.name) + " ON " + QuoteIdent(t.name) + " (";
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    if (i > 0) out += ",";
    out += QuoteIdent(ix.columns[i]);
  }
  out += ")";
  return out;
}

}  // namespace db
