// The state that heartbeats and sticky sessions share across a fleet, in Redis
// (redis.enabled) instead of the database: the node statistics and the session
// bindings. Both keep this instance's own view in front of Redis, so that an
// outage (kv::Redis fails fast while the server is down) leaves every instance
// serving with what it knows.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/log.h"
#include "cmd/scheduler/session_store.h"
#include "kv/redis.h"
#include "models/models.h"
#include "scheduler/scheduler.h"

namespace cmd {

// The Redis hash of the node statistics: field node id, value the record.
inline constexpr std::string_view kRedisNodeStatsKey = "qv:node_stats";
// The prefix of a session's key: "qv:session:<user id>:<session id>".
inline constexpr std::string_view kRedisSessionPrefix = "qv:session:";

// A statistics record as stored in Redis, and back; nullopt for text that is
// no record.
std::string EncodeNodeStats(const models::NodeStats& s);
std::optional<models::NodeStats> DecodeNodeStats(const std::string& nodeID, const std::string& text);

// The node statistics in one Redis hash. Reads are served from a snapshot at
// most `maxAge` old (one HGETALL per reload, one reader at a time reloads), so
// a selection costs no round trip of its own; every instance sees another's
// heartbeat within maxAge. SetStats writes through and enters this instance's
// snapshot at once; while Redis is down the record is kept here alone and the
// call succeeds. A record this instance holds stays until Redis has a newer
// one for that node (by LastUpdate). Only ids for which `known` says yes
// (asked once per id and remembered; the node table) are stored, so the open
// heartbeat endpoint cannot fill Redis with made-up nodes.
//
// Safe from any thread; reads block on Redis now and then, writes always.
class RedisNodeCache : public scheduler::NodeCache {
 public:
  using Map = std::map<std::string, std::shared_ptr<const models::NodeStats>>;
  using Clock = std::chrono::steady_clock;
  using Known = std::function<base::Result<bool>(const std::string& nodeID)>;

  RedisNodeCache(std::shared_ptr<kv::Redis> redis, Known known, std::shared_ptr<base::Logger> logger,
                 Clock::duration maxAge);
  Map GetAllStats() override;
  std::shared_ptr<const models::NodeStats> GetStats(const std::string& nodeID) override;
  // Fails only when `known` does.
  base::Status SetStats(const std::string& nodeID, std::shared_ptr<const models::NodeStats> stats) override;

 private:
  std::shared_ptr<const Map> Snapshot();

  std::shared_ptr<kv::Redis> redis_;
  Known known_;
  std::shared_ptr<base::Logger> logger_;
  const Clock::duration maxAge_;
  std::mutex reload_;     // held by the one reader that reloads
  std::shared_mutex mu_;  // guards the members below
  std::shared_ptr<const Map> snapshot_;
  Clock::time_point loadedAt_;
  bool loaded_ = false;
  Map written_;  // what this instance stored, until Redis has something newer
  std::set<std::string> knownIDs_;
};

// The sticky-session bindings as Redis keys that expire on their own: the
// compare-and-set of Bind is one Lua script, so two instances binding one
// session at once agree on the first one's node, and a failover that moves a
// session replaces exactly the binding it saw. Safe from any thread; calls block.
class RedisSessionStore : public SessionStore {
 public:
  explicit RedisSessionStore(std::shared_ptr<kv::Redis> redis) : redis_(std::move(redis)) {}
  base::Result<std::optional<repository::StickySession>> Find(uint64_t userID, const std::string& sessionID,
                                                              int64_t nowMs) override;
  base::Result<bool> Bind(const repository::StickySession& s, const std::string& expected,
                          int64_t nowMs) override;
  // Redis expires the keys itself: nothing to do, 0.
  base::Result<int64_t> DeleteExpired(int64_t) override { return 0; }

 private:
  std::shared_ptr<kv::Redis> redis_;
};

}  // namespace cmd
