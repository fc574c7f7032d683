/*
 * Writes each record as one JSON object, field by field, into a writer that the caller supplies.
 * Three helpers give times and nullable values the same form in every record. Records that hold
 * others call the matching overload at the point where the nested value belongs, so one call can
 * descend from a user to its group, that group's nodes and their unlock statuses. That descent has
 * no depth limit or cycle check, so the loaded associations must not lead back to a record still
 * being written.
 */
#include "models/models.h"

namespace models {
namespace {

// Writes the key for a zero time as well; unlike OptTime, it never produces null.
void Time(base::JsonWriter& w, std::string_view key, const base::Time& t) {
  w.Key(key).String(base::FormatRFC3339(t));
}

void OptTime(base::JsonWriter& w, std::string_view key, const std::optional<base::Time>& t) {
  w.Key(key);
  if (t) {
    w.String(base::FormatRFC3339(*t));
  } else {
    // The key is already out, so a value has to follow; null keeps the object well formed and the
    // key present.
    w.Null();
  }
}

// An engaged 0 is written as 0, and only an absent value becomes null.
void OptUint(base::JsonWriter& w, std::string_view key, const std::optional<uint64_t>& v) {
  w.Key(key);
  if (v) {
    w.Uint(*v);
  } else {
    w.Null();
  }
}

}  // namespace

// Fields are listed by hand, so one added to User stays out of the JSON until it gets a line here.
void WriteJson(base::JsonWriter& w, const User& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("username").String(v.Username);
  w.Key("traffic_quota").Int(v.TrafficQuota);
  w.Key("traffic_used").Int(v.TrafficUsed);
  OptTime(w, "expire_at", v.ExpireAt);
  OptUint(w, "node_group_id", v.NodeGroupID);
  w.Key("status").String(v.Status);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  // Depends on the pointer alone, not on NodeGroupID: a user with group id 5 whose group was not
  // loaded gets "node_group_id":5 and no "node_group" key.
  if (v.NodeGroup) {
    w.Key("node_group");
    WriteJson(w, *v.NodeGroup);
  }
  w.EndObject();
}

// Here "node_id" is the node's text id, while "id" is the numeric row id that the nested unlock
// statuses refer to.
void WriteJson(base::JsonWriter& w, const Node& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("node_id").String(v.NodeID);
  w.Key("name").String(v.Name);
  w.Key("host").String(v.Host);
  w.Key("port").Int(v.Port);
  w.Key("region").String(v.Region);
  w.Key("country").String(v.Country);
  w.Key("current_ip").String(v.CurrentIP);
  w.Key("ip_region").String(v.IPRegion);
  w.Key("weight").Int(v.Weight);
  w.Key("max_connections").Int(v.MaxConnections);
  w.Key("current_connections").Int(v.CurrentConnections);
  w.Key("status").String(v.Status);
  w.Key("warp_status").String(v.WARPStatus);
  // The key is left out rather than written as [], so a reader can't tell a node without statuses
  // from one whose statuses were not loaded.
  if (!v.UnlockStatuses.empty()) {
    w.Key("unlock_statuses").BeginArray();
    for (const UnlockStatus& u : v.UnlockStatuses) WriteJson(w, u);
    w.EndArray();
  }
  OptUint(w, "node_group_id", v.NodeGroupID);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  OptTime(w, "last_heartbeat", v.LastHeartbeat);
  if (v.NodeGroup) {
    w.Key("node_group");
    WriteJson(w, *v.NodeGroup);
  }
  w.EndObject();
}

// Each nested node is written in full, including its own group if that pointer is set; nodes
// placed in Nodes should therefore not point back to this group.
void WriteJson(base::JsonWriter& w, const NodeGroup& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("name").String(v.Name);
  w.Key("description").String(v.Description);
  if (!v.Nodes.empty()) {
    w.Key("nodes").BeginArray();
    for (const Node& n : v.Nodes) WriteJson(w, n);
    w.EndArray();
  }
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
}

// "node_id" is a number here. For a node with row id 7 and text id "a1", the outer object has
// "node_id":"a1" and each of its statuses has "node_id":7.
void WriteJson(base::JsonWriter& w, const UnlockStatus& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("node_id").Uint(v.NodeID);
  w.Key("service").String(v.Service);
  w.Key("unlocked").Bool(v.Unlocked);
  w.Key("region").String(v.Region);
  Time(w, "detected_at", v.DetectedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const IPChangeLog& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("node_id").Uint(v.NodeID);
  w.Key("old_ip").String(v.OldIP);
  w.Key("new_ip").String(v.NewIP);
  w.Key("reason").String(v.Reason);
  w.Key("success").Bool(v.Success);
  Time(w, "created_at", v.CreatedAt);
  w.EndObject();
}

// The user and node appear only as row ids, and an id left at 0 is written as 0, not null.
void WriteJson(base::JsonWriter& w, const ConnectionLog& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("user_id").Uint(v.UserID);
  w.Key("node_id").Uint(v.NodeID);
  w.Key("client_ip").String(v.ClientIP);
  w.Key("target_host").String(v.TargetHost);
  w.Key("target_port").Int(v.TargetPort);
  w.Key("bytes_in").Int(v.BytesIn);
  w.Key("bytes_out").Int(v.BytesOut);
  w.Key("duration").Int(v.Duration);
  w.Key("status").String(v.Status);
  Time(w, "created_at", v.CreatedAt);
  w.EndObject();
}

// A rule with no group has "node_group_id":null. The trigger value is always a JSON string, even
// when it holds digits: "300", not 300.
void WriteJson(base::JsonWriter& w, const IPRefreshRule& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  OptUint(w, "node_group_id", v.NodeGroupID);
  w.Key("trigger_type").String(v.TriggerType);
  w.Key("trigger_value").String(v.TriggerValue);
  w.Key("cooldown").Int(v.Cooldown);
  w.Key("enabled").Bool(v.Enabled);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const InstallStatus& v) {
  w.BeginObject();
  w.Key("id").Uint(v.ID);
  w.Key("installed").Bool(v.Installed);
  w.Key("db_type").String(v.DbType);
  w.Key("redis_enabled").Bool(v.RedisEnabled);
  w.Key("admin_user").String(v.AdminUser);
  w.Key("platform_name").String(v.PlatformName);
  Time(w, "created_at", v.CreatedAt);
  Time(w, "updated_at", v.UpdatedAt);
  w.EndObject();
}

// There is no row id or creation time, since these figures are not a stored row; "node_id" is
// text, as in Node.
void WriteJson(base::JsonWriter& w, const NodeStats& v) {
  w.BeginObject();
  w.Key("node_id").String(v.NodeID);
  w.Key("cpu_usage").Double(v.CPUUsage);
  w.Key("memory_usage").Double(v.MemoryUsage);
  w.Key("network_in_mbps").Double(v.NetworkInMbps);
  w.Key("network_out_mbps").Double(v.NetworkOutMbps);
  w.Key("connections").Int(v.Connections);
  Time(w, "last_update", v.LastUpdate);
  w.EndObject();
}

}  // namespace models
