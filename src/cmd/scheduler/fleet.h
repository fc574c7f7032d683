// What the instances of a fleet on one database share beyond it, chosen from
// the configuration: where the node statistics and the sticky sessions live
// (the database, or Redis with redis.enabled), and which instance runs the
// health pass.
#pragma once

#include <memory>

#include "base/log.h"
#include "cmd/scheduler/session_store.h"
#include "config/config.h"
#include "db/db.h"
#include "repository/repository.h"
#include "scheduler/scheduler.h"

namespace cmd {

struct SharedStores {
  std::shared_ptr<scheduler::NodeCache> stats;
  std::shared_ptr<SessionStore> sessions;
};

// The database's tables, or with redis.enabled the Redis at redis.host (the
// loopback address when empty), redis.port (6379 when 0 or less), redis.db,
// redis.password. Redis is not contacted here: an instance starts whether or
// not it is up. Logs at Info where the shared state lives (never the password).
SharedStores OpenSharedStores(const config::Config& cfg, std::shared_ptr<db::Database> database,
                              const repository::Repositories& repos, std::shared_ptr<base::Logger> logger);

// The lease of the health pass: on PostgreSQL a session-level advisory lock of
// its own key, so that one instance of the fleet at a time runs the pass and
// another takes over at its next interval when the holder stops or loses its
// session; null on SQLite (one instance per file runs every pass).
std::shared_ptr<scheduler::PassLease> HealthLease(std::shared_ptr<db::Database> database);

}  // namespace cmd
