// The traffic records: bytes relayed per user and UTC day (table
// traffic_records), the users' running total (users.traffic_used), and the
// figures of the statistics endpoints.
//
// TrafficRepository holds the shared database handle and nothing else: every
// operation may be called from any number of threads at once. All calls block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "db/db.h"

namespace repository {

using DB = std::shared_ptr<db::Database>;

// The UTC day of t as the traffic records key it: "2006-01-02".
std::string UTCDay(const base::Time& t);

// Bytes to add for one user on one UTC day: up is client to node, down node to client.
struct TrafficDelta {
  uint64_t UserID = 0;
  std::string Day;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
};

// What login and the relays check of a user, as the database holds it.
struct UserUsage {
  uint64_t ID = 0;
  int64_t TrafficQuota = 0;
  int64_t TrafficUsed = 0;
  std::optional<base::Time> ExpireAt;
};

// The traffic of one UTC day.
struct DayTraffic {
  std::string Day;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
};

// The six figures of the overview. Active users: status "active" and no expiry
// or one still ahead; deleted users count nowhere. Traffic in bytes, both ways.
struct OverviewFigures {
  int64_t TotalUsers = 0;
  int64_t ActiveUsers = 0;
  int64_t TotalNodes = 0;
  int64_t OnlineNodes = 0;
  int64_t TodayTraffic = 0;
  int64_t TotalTraffic = 0;
};

class TrafficRepository {
 public:
  explicit TrafficRepository(DB db) : db_(std::move(db)) {}
  // One transaction for the whole batch: for each delta, the user's traffic_used
  // grows by up + down and the user's record of that day by up and down (the
  // record is created when missing). All or nothing. The result holds the
  // users' rows as the transaction left them, one per user of the batch that is
  // not deleted (a deleted user's day record still grows).
  base::Result<std::vector<UserUsage>> Add(const std::vector<TrafficDelta>& deltas) const;
  // The days from `since` (a UTCDay) on that have records, newest first, summed
  // over all users or over the one user given.
  base::Result<std::vector<DayTraffic>> Daily(const std::string& since, std::optional<uint64_t> userID) const;
  // The overview at `now` (which also names today's UTC day).
  base::Result<OverviewFigures> Overview(const base::Time& now) const;

 private:
  DB db_;
};

TrafficRepository NewTrafficRepository(DB db);

}  // namespace repository
