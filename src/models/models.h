// The records the service keeps in its database, and the in-memory NodeStats.
//
// Field names follow the column names of the schema (`NodeID` is `node_id`).
// A nullable column is a std::optional; a timestamp that was never set is the
// zero base::Time. Records are plain values: copy them freely between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace models {

// Status words stored in the `status` columns and sent by the agents.
inline constexpr std::string_view kUserActive = "active";
inline constexpr std::string_view kNodeOnline = "online";
inline constexpr std::string_view kNodeOffline = "offline";

struct NodeGroup;

struct User {
  uint64_t ID = 0;
  std::string Username;
  std::string PasswordHash;  // bcrypt; never written to JSON
  int64_t TrafficQuota = 0;
  int64_t TrafficUsed = 0;
  std::optional<base::Time> ExpireAt;
  std::optional<uint64_t> NodeGroupID;
  std::string Status;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> DeletedAt;           // soft-deletion mark; never written to JSON
  std::shared_ptr<models::NodeGroup> NodeGroup;  // association; written only when loaded
};

struct UnlockStatus {
  uint64_t ID = 0;
  uint64_t NodeID = 0;  // the node's row id
  std::string Service;
  bool Unlocked = false;
  std::string Region;
  base::Time DetectedAt;
};

struct Node {
  uint64_t ID = 0;
  std::string NodeID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Region;
  std::string Country;
  std::string CurrentIP;
  std::string IPRegion;
  int64_t Weight = 0;
  int64_t MaxConnections = 0;
  int64_t CurrentConnections = 0;
  std::string Status;
  std::string WARPStatus;
  std::vector<UnlockStatus> UnlockStatuses;  // written only when not empty
  std::optional<uint64_t> NodeGroupID;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastHeartbeat;
  std::shared_ptr<models::NodeGroup> NodeGroup;  // association; written only when loaded
};

struct NodeGroup {
  uint64_t ID = 0;
  std::string Name;
  std::string Description;
  std::vector<Node> Nodes;  // written only when not empty
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct IPChangeLog {
  uint64_t ID = 0;
  uint64_t NodeID = 0;  // the node's row id
  std::string OldIP;
  std::string NewIP;
  std::string Reason;
  bool Success = false;
  base::Time CreatedAt;
};

struct ConnectionLog {
  uint64_t ID = 0;
  uint64_t UserID = 0;
  uint64_t NodeID = 0;
  std::string ClientIP;
  std::string TargetHost;
  int64_t TargetPort = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Duration = 0;
  std::string Status;
  base::Time CreatedAt;
};

struct IPRefreshRule {
  uint64_t ID = 0;
  std::optional<uint64_t> NodeGroupID;
  std::string TriggerType;
  std::string TriggerValue;
  int64_t Cooldown = 0;
  bool Enabled = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

struct InstallStatus {
  uint64_t ID = 0;
  bool Installed = false;
  std::string DbType;
  bool RedisEnabled = false;
  std::string AdminUser;
  std::string PlatformName;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

// Latest statistics a node reported; in memory only.
struct NodeStats {
  std::string NodeID;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double NetworkInMbps = 0;
  double NetworkOutMbps = 0;
  int64_t Connections = 0;
  base::Time LastUpdate;
};

// JSON forms: keys in field order, never-written keys absent, associations only
// when loaded or not empty, null for null nullable columns, times in RFC 3339.
void WriteJson(base::JsonWriter& w, const User& v);
void WriteJson(base::JsonWriter& w, const Node& v);
void WriteJson(base::JsonWriter& w, const NodeGroup& v);
void WriteJson(base::JsonWriter& w, const UnlockStatus& v);
void WriteJson(base::JsonWriter& w, const IPChangeLog& v);
void WriteJson(base::JsonWriter& w, const ConnectionLog& v);
void WriteJson(base::JsonWriter& w, const IPRefreshRule& v);
void WriteJson(base::JsonWriter& w, const InstallStatus& v);
void WriteJson(base::JsonWriter& w, const NodeStats& v);

template <class T>
std::string ToJson(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Take();
}

}  // namespace models
