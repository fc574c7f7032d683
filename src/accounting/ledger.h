// Ledger: the service's count of relayed bytes per user, and the quota and
// expiry checks that depend on it.
//
// Relays report their bytes as they move (socks5::TrafficMeter::Count). Each
// report only adds to an in-memory sum per user and UTC day and answers from
// memory whether the user may go on, so counting never waits for the
// database. A flusher thread writes the sums every flush interval (sooner when
// many users are pending): one transaction per flush, one UPDATE of the user's
// traffic_used and one upsert of the user's day record per user and day, so the
// number of writes follows the number of active users, not of tunnels. A flush
// that fails keeps its sums for the next one; Stop writes what is left, so a
// clean shutdown loses nothing that was counted.
//
// The limits of a user (quota, traffic_used, expiry) come from the user row a
// login has just read (Admit) and from the rows each flush returns; what was
// counted but not yet written is added on top, so neither a login nor a
// running relay gets through on bytes still in memory.
//
// Threads: every method may be called from any thread. Count, Stamp and Admit
// take one mutex briefly and never block on I/O; Flush and Stop block on the
// database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "models/models.h"
#include "repository/traffic.h"
#include "socks5/socks5.h"

namespace accounting {

struct Options {
  // How often the flusher writes what was counted.
  std::chrono::milliseconds flushInterval{1000};
  // Pending (user, day) sums that wake the flusher before its interval.
  size_t flushEntries = 4096;
};

class Ledger : public socks5::TrafficMeter {
 public:
  using Verdict = socks5::TrafficMeter::Verdict;

  Ledger(repository::TrafficRepository repo, std::shared_ptr<base::Logger> logger, Options options = {});
  ~Ledger() override;  // Stop()
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Taken before a login reads the user row and handed to Admit with it: it
  // tells whether a flush wrote the user after the read began, which makes the
  // flush's figure the newer one.
  uint64_t Stamp() const;
  // The login check after the password verified, on the user row just read:
  // kExpired once expire_at has passed, kQuotaExhausted when traffic_quota > 0
  // and traffic_used plus the bytes counted and not yet written has reached it.
  // Remembers the row's limits for the user's relays.
  Verdict Admit(const models::User& user, uint64_t stamp);
  // Adds a relay's news to the user's sums; the same check as Admit on what is
  // known now.
  Verdict Count(uint64_t userID, int64_t bytesUp, int64_t bytesDown) override;

  // Writes every pending sum in one transaction. On failure the sums stay
  // pending (and the error is returned); flushes run one at a time.
  base::Status Flush();
  // Starts the flusher thread; call once.
  void Start();
  // Ends the flusher thread, then writes what is left (a few attempts, each
  // failure logged). Idempotent.
  void Stop();

  // Bytes counted and not yet written, over all users.
  int64_t Unwritten() const;

 private:
  struct UserState {
    int64_t quota = 0;
    int64_t used = 0;       // traffic_used as last read by a login or returned by a flush
    int64_t unwritten = 0;  // counted, not yet committed (pending or in a flush under way)
    std::optional<base::Time> expireAt;
    uint64_t writtenAt = 0;  // the flush that last set `used`
  };
  struct Sum {
    int64_t up = 0;
    int64_t down = 0;
  };
  // (user id, UTC day number since 1970-01-01)
  using Key = std::pair<uint64_t, int64_t>;

  static Verdict Check(const UserState& u, const base::Time& now);
  void FlushLoop(std::stop_token stop);

  const repository::TrafficRepository repo_;
  const std::shared_ptr<base::Logger> logger_;
  const Options options_;

  mutable std::mutex mu_;  // guards users_, pending_, flushes_
  std::unordered_map<uint64_t, UserState> users_;
  std::map<Key, Sum> pending_;
  uint64_t flushes_ = 0;  // committed flushes so far

  std::mutex flushMu_;  // one Flush at a time
  std::condition_variable_any wake_;
  std::jthread flusher_;
  std::once_flag stopped_;
};

}  // namespace accounting
