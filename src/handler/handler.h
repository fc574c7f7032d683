// The HTTP endpoints. Each constructor takes what its handler needs and returns
// the function that serves one request. Handlers are plain synchronous functions:
// the HTTP server runs them on the worker pool, so they may block on the
// database and on bcrypt. They keep no state between requests, except
// the installation, which remembers that it succeeded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/db.h"
#include "http/message.h"
#include "http/router.h"
#include "repository/repository.h"
#include "scheduler/interfaces.h"

namespace auth {
class LoginThrottle;
class PasswordChecker;
class CredentialCache;
}  // namespace auth

namespace handler {

// ---- request bodies

struct CreateUserRequest {
  std::string Username;
  std::string Password;
  int64_t TrafficQuota = 0;
  int64_t ExpireDays = 0;
  std::optional<uint64_t> NodeGroupID;
};

struct UpdateUserRequest {
  std::optional<std::string> Password;
  std::optional<int64_t> TrafficQuota;
  std::optional<int64_t> ExpireDays;
  std::optional<uint64_t> NodeGroupID;
  std::optional<std::string> Status;
};

struct CreateNodeRequest {
  std::string NodeID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Region;
  std::string Country;
  int64_t Weight = 0;
  int64_t MaxConnections = 0;
  std::optional<uint64_t> NodeGroupID;
};

struct UpdateNodeRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Host;
  std::optional<int64_t> Port;
  std::optional<int64_t> Weight;
  std::optional<int64_t> MaxConnections;
  std::optional<std::string> Status;
};

struct AgentHeartbeatRequest {
  std::string NodeID;
  bool Online = false;
  bool WARPConnected = false;
  std::string CurrentIP;
  std::string IPRegion;
  int64_t Connections = 0;
  double TrafficUsedGB = 0;
  std::map<std::string, bool> Unlocks;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double NetworkInMbps = 0;
  double NetworkOutMbps = 0;
};

struct UnlockEntry {
  bool Unlocked = false;
  std::string Region;
};

struct ReportUnlockStatusRequest {
  std::string NodeID;
  std::map<std::string, UnlockEntry> Unlocks;
};

struct ReportIPChangeRequest {
  std::string NodeID;
  std::string OldIP;
  std::string NewIP;
  bool Success = false;
  std::string Reason;
};

struct InstallRequest {
  std::string DbType;
  std::string AdminUser;
  std::string AdminPass;
  std::string PlatformName;
  std::string SqlitePath;
  std::string PgHost;
  int64_t PgPort = 0;
  std::string PgUser;
  std::string PgPassword;
  std::string PgDatabase;
  bool RedisEnabled = false;
  std::string RedisHost;
  int64_t RedisPort = 0;
  std::string RedisPassword;
  int64_t RedisDB = 0;
};

using repository::IPChangeLogRepository;
using repository::IPRefreshRuleRepository;
using repository::NodeRepository;
using repository::TrafficRepository;
using repository::UnlockStatusRepository;
using repository::UserRepository;
using Logger = std::shared_ptr<base::Logger>;

// ---- users
http::Handler ListUsers(UserRepository repo);
http::Handler CreateUser(UserRepository repo);
http::Handler GetUser(UserRepository repo);
// The administrator of the install record (`db` holds it) cannot be deleted or
// given any status but "active" here: 400 {"error": "不能删除或停用管理员"}.
// With a credential cache, a change of password or status and a deletion drop
// the user's cached logins at once (the stored hash and the row catch it too;
// this also covers a status change, which leaves the hash as it was).
http::Handler UpdateUser(UserRepository repo, std::shared_ptr<db::Database> db,
                         std::shared_ptr<auth::CredentialCache> logins = nullptr);
http::Handler DeleteUser(UserRepository repo, std::shared_ptr<db::Database> db,
                         std::shared_ptr<auth::CredentialCache> logins = nullptr);

// ---- nodes
http::Handler ListNodes(NodeRepository repo);
http::Handler CreateNode(NodeRepository repo);
http::Handler GetNode(NodeRepository repo);
http::Handler UpdateNode(NodeRepository repo);
http::Handler DeleteNode(NodeRepository repo);
http::Handler RefreshNodeIP(Logger logger);

// ---- agents
// Stores the node's status, address and connection count in its row and the
// figures of the heartbeat (connections, CPU, memory, network, the time) in the
// statistics cache, where the selector and the health check find them. A
// heartbeat whose status write fails answers 503 {"error": "数据库不可用"}.
http::Handler AgentHeartbeat(NodeRepository repo, std::shared_ptr<scheduler::NodeCache> cache, Logger logger);
http::Handler ReportUnlockStatus(UnlockStatusRepository unlockRepo, NodeRepository nodeRepo, Logger logger);
http::Handler ReportIPChange(NodeRepository nodeRepo, IPChangeLogRepository logRepo, Logger logger);

// ---- rules
http::Handler ListRules(IPRefreshRuleRepository repo);
http::Handler CreateRule(IPRefreshRuleRepository repo);
http::Handler GetRule(IPRefreshRuleRepository repo);
http::Handler UpdateRule(IPRefreshRuleRepository repo);
http::Handler DeleteRule(IPRefreshRuleRepository repo);

// ---- statistics and install state
// The six figures of the overview, from the users, the nodes and the traffic records.
http::Handler GetOverview(TrafficRepository repo);
// {"data": [{"date", "bytes_up", "bytes_down"}...]}: the last 30 UTC days that
// have traffic, newest first; all users, or the one of `?user_id=` (400 when
// that is no id).
http::Handler GetTrafficStats(TrafficRepository repo);
// Reads config::kDefaultDBPath (relative to the working directory) on a read-only
// connection of its own, whatever database the service is configured with.
http::Handler CheckInstall();
// Normal operation: {"installed": true} when the first install record of the
// service's configured database says so, else {"installed": false}, so that
// every instance of a fleet on one database answers alike.
http::Handler CheckInstall(std::shared_ptr<db::Database> db);
// `db` may be null (install mode): the answer is then {"installed": false}.
http::Handler GetInstallStatus(std::shared_ptr<db::Database> db);
// The installation. Whole installation requests run one at a time; after one
// has succeeded, every later request of the process answers 409
// {"error": "系统已安装"}.
http::Handler DoInstall(Logger logger);
// The installation's records in a migrated database: the administrator (an
// active user with the bcrypt hash of AdminPass) and the install record
// (DbType, RedisEnabled, AdminUser, PlatformName or "Quorvel"). Fails with
// "密码加密失败", "创建管理员失败: ..." or "保存安装状态失败: ...". DoInstall and the
// administrator tool's `init` both store them through this. Blocks.
base::Status RecordInstallation(std::shared_ptr<db::Database> database, const InstallRequest& body);

// ---- administrator authentication of the management routes

// What the management guard reads for every request, kept in memory at most
// `maxAge` old: the first install record's admin_user, the names of the listed
// administrators, and the rows of the users who signed in (at most `capacity`;
// names without a row are never kept). A change made through this process
// (a password, status or deletion change through the login cache, whose
// generation moves with every Invalidate and Clear) counts at the next request;
// one made by another instance or the administrator tool within maxAge.
//
// Thread-safety: every member may be called from any thread at once. Blocking:
// Peek never blocks (one mutex, no database); Load blocks on the database.
class AdminCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMaxAge{1000};

  // What decides one administrator login: whether the name is an active
  // administrator, and the stored hash to check the password against.
  struct Admin {
    bool eligible = false;
    std::string hash;
  };

  AdminCache(std::shared_ptr<db::Database> db, UserRepository users,
             std::shared_ptr<auth::CredentialCache> logins = nullptr,
             std::chrono::nanoseconds maxAge = kMaxAge, size_t capacity = 1024);

  // From memory when everything it needs is fresh enough, else nullopt.
  std::optional<Admin> Peek(const std::string& name);
  // Reads what is stale from the database and keeps it. A failure of a read
  // (not a missing row) is an error.
  base::Result<Admin> Load(const std::string& name);

 private:
  struct Row {
    models::User user;
    Clock::time_point at;
    uint64_t generation = 0;
  };
  uint64_t Generation() const;
  bool Fresh(Clock::time_point at, uint64_t generation, Clock::time_point now) const;
  static Admin Decide(const models::User& user, const std::string& installAdmin,
                      const std::vector<std::string>& listed);

  const std::shared_ptr<db::Database> db_;
  UserRepository users_;
  const std::shared_ptr<auth::CredentialCache> logins_;
  const std::chrono::nanoseconds maxAge_;
  const size_t capacity_;

  std::mutex mu_;  // guards what follows
  bool haveDirectory_ = false;
  std::string installAdmin_;
  std::vector<std::string> listed_;
  Clock::time_point directoryAt_;
  uint64_t directoryGeneration_ = 0;
  std::map<std::string, Row, std::less<>> rows_;
};

// HTTP Basic credentials of an administrator (the user named by the first
// install record, or a user listed in the administrators table), whose account
// is "active" and whose bcrypt hash verifies the password. Anything
// else answers 401 {"error": "未授权"} with a WWW-Authenticate challenge before
// `next` runs, and logs a warning "管理员认证失败" with the client's address and
// the user name tried (never the password). When the install record or the
// administrator cannot be read for a database fault (not a missing row), the
// answer is 503 {"error": "数据库不可用"}: an outage is not a wrong password.
//
// The check is a guard of the route: the HTTP server runs it on the request's
// head before it reads the body, and closes the connection after a refusal.
// With a throttle, every refused request that carried an Authorization header
// counts as a failure of its client address, a success clears the address, and
// a throttled address's requests with credentials wait the throttle's pause
// before they are checked. `throttle` may be null (no throttling).
http::Guarded RequireAdmin(std::shared_ptr<db::Database> db, UserRepository users, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle, http::Handler next);
// The same with the service's password checker: a password verified within the
// cache's lifetime against the same stored hash is accepted without bcrypt, and
// bcrypt runs on the checker's pool; a name that is no active administrator is
// checked against the dummy hash. passwords null: bcrypt on the calling thread.
http::Guarded RequireAdmin(std::shared_ptr<db::Database> db, UserRepository users, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle,
                           std::shared_ptr<auth::PasswordChecker> passwords, http::Handler next);
// The same with an AdminCache for what the guard reads: a request whose
// administrator and password are both in memory is answered on the I/O thread
// without a database read or bcrypt; otherwise the reads run on the worker pool
// and bcrypt on the checker's pool, and no thread waits for bcrypt meanwhile.
// `admins` and `passwords` must not be null.
http::Guarded RequireAdmin(std::shared_ptr<AdminCache> admins, Logger logger,
                           std::shared_ptr<auth::LoginThrottle> throttle,
                           std::shared_ptr<auth::PasswordChecker> passwords, http::Handler next);

}  // namespace handler
