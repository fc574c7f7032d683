/*
 * Picks what backs the state a fleet shares. Without Redis the node statistics and the sessions
 * both go to database tables; with it both go through one Redis client, and the database is still
 * asked which node IDs exist. The health lease wraps an advisory lock on PostgreSQL and is null
 * for other dialects.
 */
#include "cmd/scheduler/fleet.h"

#include "base/net.h"
#include "cmd/scheduler/glue.h"
#include "cmd/scheduler/redis_store.h"
#include "db/lock.h"
#include "kv/redis.h"

namespace cmd {
namespace {

// The health pass's lock; advisory locks are per database, and this key
// differs from the migration's.
constexpr int64_t kHealthLockKey = 0x71764865616c7468;  // any fixed number; "qvHealth"

class AdvisoryLease : public scheduler::PassLease {
 public:
  explicit AdvisoryLease(std::shared_ptr<db::Database> database)
      : lock_(std::move(database), kHealthLockKey) {}
  base::Result<bool> Hold() override { return lock_.Hold(); }

 private:
  db::AdvisoryLock lock_;
};

}  // namespace

SharedStores OpenSharedStores(const config::Config& cfg, std::shared_ptr<db::Database> database,
                              const repository::Repositories& repos, std::shared_ptr<base::Logger> logger) {
  if (!cfg.Redis.Enabled) {
    return {NewDatabaseNodeCache(repos.NodeStats, logger),
            std::make_shared<DatabaseSessionStore>(repository::StickySessionRepository(database))};
  }
  kv::RedisOptions o;
  o.host = cfg.Redis.Host.empty() ? "127.0.0.1" : cfg.Redis.Host;
  o.port = cfg.Redis.Port > 0 ? static_cast<int>(cfg.Redis.Port) : 6379;
  o.password = cfg.Redis.Password;
  o.db = cfg.Redis.DB;
  // Logged before o is moved into the client, which leaves its strings unspecified.
  logger->Info("节点统计与会话使用 Redis", {{"addr", base::net::JoinHostPort(o.host, o.port)}, {"db", o.db}});
  auto redis = std::make_shared<kv::Redis>(std::move(o), logger);
  // A copy for the callback to own: it is handed to the node cache and must not depend on the
  // caller's repos.
  repository::NodeRepository nodes = repos.Node;
  // A missing node is false and a failed query an error, so a database outage is not taken for an
  // unknown node.
  auto known = [nodes](const std::string& id) -> base::Result<bool> {
    auto n = nodes.FindByNodeID(id);
    if (n.ok()) return true;
    if (n.error().Is(db::ErrNotFound)) return false;
    return n.error();
  };
  return {std::make_shared<RedisNodeCache>(redis, known, logger, kNodeStatsMaxAge),
          std::make_shared<RedisSessionStore>(redis)};
}

std::shared_ptr<scheduler::PassLease> HealthLease(std::shared_ptr<db::Database> database) {
  if (database->dialect() != db::Dialect::kPostgres) return nullptr;
  return std::make_shared<AdvisoryLease>(std::move(database));
}

}  // namespace cmd
