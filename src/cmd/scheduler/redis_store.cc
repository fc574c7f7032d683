/*
 * Keeps node statistics and sticky-session bindings in Redis. The statistics are one hash with a
 * text record per node; readers share an immutable map that one caller at a time reloads once it
 * is older than maxAge_. SetStats writes to Redis, then to the snapshot and to written_, from
 * which later reloads restore what Redis lacks or holds in an older version. Bindings are one key
 * each, handled by scripts so that the check and the write are a single step. A failed Redis
 * command is returned to the caller for bindings, but not for statistics.
 */
#include "cmd/scheduler/redis_store.h"

#include <charconv>
#include <cstring>

namespace cmd {
namespace {

template <class T>
bool Parse(std::string_view& in, T& out) {
  while (!in.empty() && in.front() == ' ') in.remove_prefix(1);
  auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), out);
  // On failure `out` keeps its value; only the leading spaces are gone from `in`.
  if (ec != std::errc()) return false;
  in.remove_prefix(static_cast<size_t>(end - in.data()));
  return true;
}

template <class T>
void Append(std::string& out, T v) {
  // Called without a precision, to_chars writes a floating-point value in the shortest form that
  // reads back as the same value, whatever the locale.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (!out.empty()) out += ' ';
  out.append(buf, end);
}

std::string SessionKey(uint64_t userID, const std::string& sessionID) {
  // The user id has no ':', so the key names exactly one (user, session) pair.
  return std::string(kRedisSessionPrefix) + std::to_string(userID) + ":" + sessionID;
}

// Replaces the binding unless a live one names another node than the expected
// one or the new one; sets it with its expiry. 1 when the key now holds ARGV[1].
constexpr std::string_view kBindScript = R"(
local cur = redis.call('GET', KEYS[1])
if cur and cur ~= ARGV[1] and cur ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3])
return 1
)";

// The binding and the milliseconds it has left, or nil.
constexpr std::string_view kFindScript = R"(
local v = redis.call('GET', KEYS[1])
if not v then return nil end
return {v, redis.call('PTTL', KEYS[1])}
)";

// Strict: records with equal times are not newer than each other, so a reload drops its own copy
// once Redis holds the same one.
bool Newer(const models::NodeStats& a, const models::NodeStats& b) {
  if (a.LastUpdate.unix_seconds() != b.LastUpdate.unix_seconds())
    return a.LastUpdate.unix_seconds() > b.LastUpdate.unix_seconds();
  return a.LastUpdate.nanos() > b.LastUpdate.nanos();
}

}  // namespace

// The order of the fields is the format: DecodeNodeStats reads them back by position, so both must
// change together.
std::string EncodeNodeStats(const models::NodeStats& s) {
  std::string out;
  Append(out, s.CPUUsage);
  Append(out, s.MemoryUsage);
  Append(out, s.NetworkInMbps);
  Append(out, s.NetworkOutMbps);
  Append(out, s.Connections);
  Append(out, s.LastUpdate.unix_seconds());
  Append(out, s.LastUpdate.nanos());
  return out;
}

std::optional<models::NodeStats> DecodeNodeStats(const std::string& nodeID, const std::string& text) {
  models::NodeStats s;
  s.NodeID = nodeID;
  std::string_view in = text;
  int64_t sec = 0;
  int32_t nsec = 0;
  // The calls run left to right, each taking its number off the front of `in`. Too few fields,
  // text left over or nanoseconds outside 0 to 999,999,999 reject the whole record.
  if (!Parse(in, s.CPUUsage) || !Parse(in, s.MemoryUsage) || !Parse(in, s.NetworkInMbps) ||
      !Parse(in, s.NetworkOutMbps) || !Parse(in, s.Connections) || !Parse(in, sec) || !Parse(in, nsec) ||
      !in.empty() || nsec < 0 || nsec >= 1'000'000'000) {
    return std::nullopt;
  }
  s.LastUpdate = base::Time::FromUnix(sec, nsec);
  return s;
}

RedisNodeCache::RedisNodeCache(std::shared_ptr<kv::Redis> redis, Known known,
                               std::shared_ptr<base::Logger> logger, Clock::duration maxAge)
    : redis_(std::move(redis)),
      known_(std::move(known)),
      logger_(std::move(logger)),
      maxAge_(maxAge),
      snapshot_(std::make_shared<const Map>()) {}

// Readers keep the map they were given, since a reload swaps in a new one. A reader that arrives
// during the first load gets the constructor's empty map, not null.
std::shared_ptr<const RedisNodeCache::Map> RedisNodeCache::Snapshot() {
  {
    std::shared_lock lock(mu_);
    if (loaded_ && Clock::now() - loadedAt_ < maxAge_) return snapshot_;
  }
  std::unique_lock reloading(reload_, std::try_to_lock);
  if (!reloading.owns_lock()) {
    // Another reader is reloading: the current snapshot serves meanwhile
    // (a reload waits at most the client's time-out).
    std::shared_lock lock(mu_);
    return snapshot_;
  }
  {
    // Another reader may have finished a reload between the first check and taking reload_;
    // looking again saves a second query.
    std::shared_lock lock(mu_);
    if (loaded_ && Clock::now() - loadedAt_ < maxAge_) return snapshot_;
  }
  // Taken before the query, so that the snapshot's age counts from the earliest moment its data
  // can stem from.
  const Clock::time_point began = Clock::now();
  const std::vector<std::string> cmd{"HGETALL", std::string(kRedisNodeStatsKey)};
  auto reply = redis_->Command(cmd);
  std::unique_lock lock(mu_);
  loadedAt_ = began;  // a failure waits for the next maxAge too
  loaded_ = true;
  if (!reply.ok()) {
    // The client has logged the outage; what this instance knows stands.
    if (!reply.error().Is(kv::ErrRedisDown)) logger_->Warn("读取节点统计失败", {base::Err(reply.error())});
    return snapshot_;
  }
  auto fresh = std::make_shared<Map>();
  const auto& e = reply->elements;
  // HGETALL answers with a flat list, field then value, hence the step of two. A record that does
  // not decode is left out, and the others still load.
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    auto s = DecodeNodeStats(e[i].text, e[i + 1].text);
    if (s) (*fresh)[e[i].text] = std::make_shared<const models::NodeStats>(std::move(*s));
  }
  // A write of this instance may have come after the query read the hash, or may not have reached
  // Redis. If written_ has a record of second 5 and Redis one of second 3, the former goes into
  // the new map and stays in written_; once Redis shows second 5 or later, the entry is erased.
  for (auto it = written_.begin(); it != written_.end();) {
    auto f = fresh->find(it->first);
    if (f != fresh->end() && !Newer(*it->second, *f->second)) {
      it = written_.erase(it);  // Redis has it, or something newer
    } else {
      (*fresh)[it->first] = it->second;
      ++it;
    }
  }
  snapshot_ = std::move(fresh);
  return snapshot_;
}

RedisNodeCache::Map RedisNodeCache::GetAllStats() {
  return *Snapshot();
}

std::shared_ptr<const models::NodeStats> RedisNodeCache::GetStats(const std::string& nodeID) {
  auto snap = Snapshot();
  auto it = snap->find(nodeID);
  return it == snap->end() ? nullptr : it->second;
}

base::Status RedisNodeCache::SetStats(const std::string& nodeID, std::shared_ptr<const models::NodeStats> s) {
  bool seen;
  {
    std::shared_lock lock(mu_);
    seen = knownIDs_.contains(nodeID);
  }
  // Only ids found to exist are remembered; an unknown id is asked about again at each call, so a
  // node created later is accepted. The lookup runs without mu_ held, so readers do not wait for
  // it.
  if (!seen) {
    QV_ASSIGN_OR_RETURN(const bool exists, known_(nodeID));
    if (!exists) return base::Ok();
    std::unique_lock lock(mu_);
    knownIDs_.insert(nodeID);
  }
  const std::vector<std::string> cmd{"HSET", std::string(kRedisNodeStatsKey), nodeID, EncodeNodeStats(*s)};
  auto stored = redis_->Command(cmd);
  // Not returned as an error: the record still goes into the snapshot and written_ below, and this
  // instance goes on using it.
  if (!stored.ok() && !stored.error().Is(kv::ErrRedisDown))
    logger_->Warn("保存节点统计失败", {{"node_id", nodeID}, base::Err(stored.error())});
  std::unique_lock lock(mu_);
  // Copied rather than changed in place, because readers may hold the current map without a lock.
  auto next = std::make_shared<Map>(*snapshot_);
  (*next)[nodeID] = s;
  snapshot_ = std::move(next);
  written_[nodeID] = std::move(s);
  return base::Ok();
}

base::Result<std::optional<repository::StickySession>> RedisSessionStore::Find(uint64_t userID,
                                                                               const std::string& sessionID,
                                                                               int64_t nowMs) {
  const std::vector<std::string> cmd{"EVAL", std::string(kFindScript), "1", SessionKey(userID, sessionID)};
  QV_ASSIGN_OR_RETURN(const kv::Reply r, redis_->Command(cmd));
  // The script answers nil for an absent key, which is no binding rather than an error.
  if (r.type != kv::Reply::Type::kArray || r.elements.size() != 2)
    return std::optional<repository::StickySession>();
  const int64_t left = r.elements[1].integer;
  // PTTL gives -1 for a key without an expiry, which counts as bound and is returned with
  // ExpiresAt 0. With nowMs 1000 and 250 ms left, ExpiresAt is 1250.
  if (left <= 0 && left != -1) return std::optional<repository::StickySession>();  // expiring now
  return std::optional<repository::StickySession>(
      repository::StickySession{userID, sessionID, r.elements[0].text, left > 0 ? nowMs + left : 0});
}

base::Result<bool> RedisSessionStore::Bind(const repository::StickySession& s, const std::string& expected,
                                           int64_t nowMs) {
  // Redis takes a time to live, not a point in time: ExpiresAt 5000 at nowMs 2000 gives 3000 ms.
  // PX refuses zero and negative values, so an expiry already past becomes 1 ms.
  const int64_t ttl = std::max<int64_t>(1, s.ExpiresAt - nowMs);
  const std::vector<std::string> cmd{
      "EVAL",   std::string(kBindScript), "1", SessionKey(s.UserID, s.SessionID), s.NodeID,
      expected, std::to_string(ttl)};
  QV_ASSIGN_OR_RETURN(const kv::Reply r, redis_->Command(cmd));
  return r.integer == 1;
}

}  // namespace cmd
