// The repositories: the service's only statements against users, nodes, unlock
// statuses, IP-change logs, IP-refresh rules, node statistics and (traffic.h) traffic.
//
// Each repository holds the shared database handle and nothing else, so every
// operation may be called from any number of threads at once. All calls block:
// run them on the worker pool, never on an I/O thread. Lookups that find no row
// fail with db::ErrNotFound; other failures carry the database's own text.
//
// Updates never insert: an update whose row is gone (deleted, or for users
// soft-deleted) fails with db::ErrNotFound and changes nothing. An update with
// a list of columns writes only those (and updated_at), so that a request that
// changes one field does not write back the rest of a row it read earlier over
// what other writers stored since. On success the record is the row as stored.
//
// Users, nodes and unlock statuses made with a WriteFeed tell it about every
// write that succeeded (changes.h); without one they tell nobody.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/db.h"
#include "models/models.h"
#include "repository/changes.h"
#include "repository/traffic.h"

namespace repository {

using DB = std::shared_ptr<db::Database>;

class UserRepository {
 public:
  explicit UserRepository(DB db, std::shared_ptr<WriteFeed> feed = nullptr)
      : db_(std::move(db)), feed_(std::move(feed)) {}
  // Inserts the user; on success it carries its id, timestamps and defaults.
  base::Status Create(models::User& user) const;
  base::Result<models::User> FindByUsername(const std::string& username) const;
  base::Result<models::User> FindByID(uint64_t id) const;
  // Writes every column of the live row with the user's id.
  base::Status Update(models::User& user) const;
  // Writes the named columns ("password_hash", "status", ...) of the live row.
  base::Status Update(models::User& user, const std::vector<std::string_view>& columns) const;
  // One page (limit < 0: all; offset <= 0: from the first) and the count of all users.
  base::Result<std::pair<std::vector<models::User>, int64_t>> List(int64_t offset, int64_t limit) const;
  // Soft deletion; a missing or already deleted user is no error.
  base::Status Delete(uint64_t id) const;
  // traffic_used grows by bytes in one statement (no read-modify-write); the
  // row's limits afterwards, nullopt for a deleted or unknown user.
  base::Result<std::optional<UserUsage>> AddTrafficUsed(uint64_t id, int64_t bytes) const;
  // The feed this repository tells its writes to; may be null.
  const std::shared_ptr<WriteFeed>& feed() const { return feed_; }

 private:
  void told(uint64_t id, const std::string& username) const {
    if (feed_) feed_->UserWritten(id, username);
  }
  DB db_;
  std::shared_ptr<WriteFeed> feed_;
};

class NodeRepository {
 public:
  explicit NodeRepository(DB db, std::shared_ptr<WriteFeed> feed = nullptr)
      : db_(std::move(db)), feed_(std::move(feed)) {}
  base::Status Create(models::Node& node) const;
  // The first node with that node id, without its unlock statuses.
  base::Result<models::Node> FindByNodeID(const std::string& nodeID) const;
  // The node with its unlock statuses.
  base::Result<models::Node> FindByID(uint64_t id) const;
  // Every column, or the named ones; the node's unlock statuses are left as they are.
  base::Status Update(models::Node& node) const;
  base::Status Update(models::Node& node, const std::vector<std::string_view>& columns) const;
  base::Status UpdateStatus(const std::string& nodeID, const std::string& status,
                            const std::string& warpStatus) const;
  base::Status UpdateIP(const std::string& nodeID, const std::string& newIP,
                        const std::string& ipRegion) const;
  base::Status UpdateConnections(const std::string& nodeID, int64_t connections) const;
  // Both in id order, each node with its unlock statuses.
  base::Result<std::vector<models::Node>> List() const;
  base::Result<std::vector<models::Node>> ListOnline() const;
  // Sets "offline" on the online rows with that node id whose last heartbeat is
  // missing or earlier than `heardBefore`, so that a heartbeat arriving after
  // the caller judged the node (on this instance or another) wins. True when a
  // row changed.
  base::Result<bool> SetOfflineIfSilent(const std::string& nodeID, const base::Time& heardBefore) const;
  base::Status Delete(uint64_t id) const;
  // The feed this repository tells its writes to; may be null.
  const std::shared_ptr<WriteFeed>& feed() const { return feed_; }

 private:
  base::Result<std::vector<models::Node>> ListWhere(const char* where,
                                                    const std::vector<db::Value>& args) const;
  void told(NodeWrite write) const {
    if (feed_) feed_->NodeWritten(write);
  }
  DB db_;
  std::shared_ptr<WriteFeed> feed_;
};

class UnlockStatusRepository {
 public:
  explicit UnlockStatusRepository(DB db, std::shared_ptr<WriteFeed> feed = nullptr)
      : db_(std::move(db)), feed_(std::move(feed)) {}
  // One row per (node row id, service): inserted, or its unlocked, region and
  // detected_at overwritten.
  base::Status Upsert(uint64_t nodeID, const std::string& service, bool unlocked,
                      const std::string& region) const;

 private:
  base::Status upsert(uint64_t nodeID, const std::string& service, bool unlocked,
                      const std::string& region) const;
  DB db_;
  std::shared_ptr<WriteFeed> feed_;
};

class IPChangeLogRepository {
 public:
  explicit IPChangeLogRepository(DB db) : db_(std::move(db)) {}
  base::Status Create(models::IPChangeLog& log) const;

 private:
  DB db_;
};

// The figures of each node's last heartbeat (table node_stats), one row per
// text node id.
class NodeStatsRepository {
 public:
  explicit NodeStatsRepository(DB db) : db_(std::move(db)) {}
  // Stores the figures of the node `stats.NodeID`, replacing earlier ones, in one
  // statement. A node id that no node has stores nothing (false): the agent
  // endpoints answer anyone, and must not grow the table with made-up ids.
  base::Result<bool> Upsert(const models::NodeStats& stats) const;
  // Every stored record, in database order.
  base::Result<std::vector<models::NodeStats>> List() const;

 private:
  DB db_;
};

// The connection_logs table exists; nothing records connections in it.
class ConnectionLogRepository {
 public:
  explicit ConnectionLogRepository(DB db) : db_(std::move(db)) {}

 private:
  DB db_;
};

class IPRefreshRuleRepository {
 public:
  explicit IPRefreshRuleRepository(DB db) : db_(std::move(db)) {}
  // enabledGiven false: the request left `enabled` out, and the column default (true) applies.
  base::Status Create(models::IPRefreshRule& rule, bool enabledGiven = true) const;
  base::Result<models::IPRefreshRule> FindByID(uint64_t id) const;
  base::Result<std::vector<models::IPRefreshRule>> List() const;
  base::Status Update(models::IPRefreshRule& rule) const;
  base::Status Update(models::IPRefreshRule& rule, const std::vector<std::string_view>& columns) const;
  base::Status Delete(uint64_t id) const;

 private:
  DB db_;
};

UserRepository NewUserRepository(DB db);
NodeRepository NewNodeRepository(DB db);
UnlockStatusRepository NewUnlockStatusRepository(DB db);
IPChangeLogRepository NewIPChangeLogRepository(DB db);
ConnectionLogRepository NewConnectionLogRepository(DB db);
IPRefreshRuleRepository NewIPRefreshRuleRepository(DB db);
NodeStatsRepository NewNodeStatsRepository(DB db);

struct Repositories {
  UserRepository User;
  NodeRepository Node;
  UnlockStatusRepository UnlockStatus;
  IPChangeLogRepository IPChangeLog;
  ConnectionLogRepository ConnectionLog;
  IPRefreshRuleRepository IPRefreshRule;
  NodeStatsRepository NodeStats;
  TrafficRepository Traffic;
  // Shared by User, Node and UnlockStatus: the caches of the process listen to it.
  std::shared_ptr<WriteFeed> Feed;
};

Repositories NewRepositories(DB db);

// The install record: the installation inserts it, readers take the lowest id.
base::Status CreateInstallStatus(db::Database& db, models::InstallStatus& status);
base::Result<models::InstallStatus> FirstInstallStatus(db::Database& db);

}  // namespace repository
