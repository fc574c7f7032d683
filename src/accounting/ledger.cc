/*
 * Counts relayed bytes in memory and moves them to the database in batches, with used plus
 * unwritten as the figure the quota check reads. Count adds to both pending_ and the user's
 * unwritten; Flush swaps pending_ out, writes it without holding mu_, then settles the user states
 * under that lock. flushes_ numbers the successful writes, which lets Admit tell whether its row
 * or the last flush is newer. Where both locks are needed, flushMu_ is taken before mu_.
 */
#include "accounting/ledger.h"

#include <vector>

namespace accounting {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down, where plain division would round towards zero: second -1 gives -((1 + 86399) /
// 86400) = -1, the day before 1970, and -86400 gives -1 too.
int64_t DayNumber(const base::Time& t) {
  const int64_t s = t.unix_seconds();
  return s >= 0 ? s / kSecondsPerDay : -((-s + kSecondsPerDay - 1) / kSecondsPerDay);
}

std::string DayText(int64_t day) {
  return repository::UTCDay(base::Time::FromUnix(day * kSecondsPerDay));
}

// Attempts of the last flush at shutdown, and the pause between them.
constexpr int kStopAttempts = 3;
constexpr auto kStopRetryPause = std::chrono::milliseconds(200);

}  // namespace

Ledger::Ledger(repository::TrafficRepository repo, std::shared_ptr<base::Logger> logger, Options options)
    : repo_(std::move(repo)), logger_(std::move(logger)), options_(options) {}

Ledger::~Ledger() {
  Stop();
}

Ledger::Verdict Ledger::Check(const UserState& u, const base::Time& now) {
  if (u.expireAt && !(now < *u.expireAt)) return Verdict::kExpired;
  // A quota of zero or less sets no limit.
  if (u.quota > 0 && u.used + u.unwritten >= u.quota) return Verdict::kQuotaExhausted;
  return Verdict::kWithin;
}

uint64_t Ledger::Stamp() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

Ledger::Verdict Ledger::Admit(const models::User& user, uint64_t stamp) {
  const base::Time now = base::Time::Now();
  std::lock_guard lock(mu_);
  // A user first seen here has writtenAt 0, so the row is taken whatever the stamp. With stamp 5,
  // figures set by flush 6 are kept.
  UserState& u = users_[user.ID];
  // A flush that committed after the login's read began wrote a figure that
  // includes bytes the row may lack; otherwise the row is the newer word
  // (an administrator's change of quota or expiry included).
  if (u.writtenAt <= stamp) {
    u.used = user.TrafficUsed;
    u.quota = user.TrafficQuota;
    u.expireAt = user.ExpireAt;
  }
  return Check(u, now);
}

Ledger::Verdict Ledger::Count(uint64_t userID, int64_t bytesUp, int64_t bytesDown) {
  const base::Time now = base::Time::Now();
  std::lock_guard lock(mu_);
  UserState& u = users_[userID];
  if (bytesUp != 0 || bytesDown != 0) {
    Sum& s = pending_[Key{userID, DayNumber(now)}];
    s.up += bytesUp;
    s.down += bytesDown;
    u.unwritten += bytesUp + bytesDown;
    if (pending_.size() >= options_.flushEntries) wake_.notify_one();
  }
  return Check(u, now);
}

base::Status Ledger::Flush() {
  std::lock_guard one(flushMu_);
  std::map<Key, Sum> batch;
  {
    std::lock_guard lock(mu_);
    // unwritten stays as it is until the write succeeds, so checks made meanwhile still include
    // this batch.
    batch.swap(pending_);
  }
  if (batch.empty()) return base::Ok();

  std::vector<repository::TrafficDelta> deltas;
  deltas.reserve(batch.size());
  std::map<uint64_t, int64_t> perUser;
  for (const auto& [key, sum] : batch) {
    deltas.push_back(repository::TrafficDelta{key.first, DayText(key.second), sum.up, sum.down});
    perUser[key.first] += sum.up + sum.down;
  }
  auto written = repo_.Add(deltas);

  std::lock_guard lock(mu_);
  if (!written.ok()) {
    // Back into the pending sums, added to whatever was counted meanwhile.
    for (const auto& [key, sum] : batch) {
      // unwritten needs no repair here, as it was never lowered for this batch.
      Sum& s = pending_[key];
      s.up += sum.up;
      s.down += sum.down;
    }
    return written.error();
  }
  ++flushes_;
  // Lowered under the same lock that sets used, so no check sees the bytes twice or not at all:
  // used 100 and unwritten 30 become 120 and 10 after a batch of 20.
  for (const auto& [id, bytes] : perUser) users_[id].unwritten -= bytes;
  for (const repository::UserUsage& row : *written) {
    UserState& u = users_[row.ID];
    u.used = row.TrafficUsed;
    u.quota = row.TrafficQuota;
    u.expireAt = row.ExpireAt;
    u.writtenAt = flushes_;
  }
  return base::Ok();
}

void Ledger::FlushLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // A stop request also ends this wait, so Stop need not sit out the interval.
      wake_.wait_for(lock, stop, options_.flushInterval,
                     [this] { return pending_.size() >= options_.flushEntries; });
    }
    if (stop.stop_requested()) break;  // Stop writes the rest
    if (auto s = Flush(); !s.ok()) logger_->Error("流量统计写入失败", {base::Err(s.error())});
  }
}

void Ledger::Start() {
  flusher_ = std::jthread([this](std::stop_token stop) { FlushLoop(stop); });
}

void Ledger::Stop() {
  std::call_once(stopped_, [this] {
    // Not joinable when Start was never called; the flush below still runs.
    if (flusher_.joinable()) {
      flusher_.request_stop();
      flusher_.join();
    }
    for (int attempt = 1; attempt <= kStopAttempts; ++attempt) {
      auto s = Flush();
      if (s.ok()) return;
      logger_->Error("流量统计写入失败",
                     {base::Err(s.error()), {"attempt", attempt}, {"unwritten_bytes", Unwritten()}});
      if (attempt < kStopAttempts) std::this_thread::sleep_for(kStopRetryPause);
    }
  });
}

int64_t Ledger::Unwritten() const {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& [id, u] : users_) total += u.unwritten;
  return total;
}

}  // namespace accounting
