#include "auth/credential_cache.h"

#include <exception>
#include <future>
#include <utility>

namespace auth {

// One running slow check; the callers that joined it wait on `result`.
struct CredentialCache::Flight {
  std::string storedHash;
  Digest mac;
  std::promise<bool> promise;
  std::shared_future<bool> result = promise.get_future().share();
  // Set by Invalidate/Clear while the check runs: its success must not be stored,
  // since the caller that asked for the invalidation expects the next login to
  // be checked afresh.
  bool stale = false;
};

CredentialCache::CredentialCache(size_t capacity, std::chrono::nanoseconds ttl, Clock clock)
    : capacity_(capacity),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  ProcessKey();  // draw the key now, not inside the first login
}

CredentialCache::~CredentialCache() = default;

bool CredentialCache::HitLocked(std::string_view name, std::string_view storedHash, const Digest& mac,
                                std::chrono::steady_clock::time_point now) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  Entry& e = *it->second;
  if (now - e.verifiedAt >= ttl_ || e.storedHash != storedHash) {
    // Expired, or the password (hash) changed since: the entry can never match again.
    lru_.erase(it->second);
    index_.erase(it);
    return false;
  }
  // A different password keeps the entry: the right one may still come back.
  if (!DigestEqual(e.mac, mac)) return false;
  lru_.splice(lru_.begin(), lru_, it->second);
  return true;
}

void CredentialCache::StoreLocked(std::string_view name, std::string_view storedHash, const Digest& mac,
                                  std::chrono::steady_clock::time_point verifiedAt) {
  if (capacity_ == 0) return;
  auto it = index_.find(name);
  if (it != index_.end()) {
    Entry& e = *it->second;
    e.storedHash.assign(storedHash);
    e.mac = mac;
    e.verifiedAt = verifiedAt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    index_.erase(lru_.back().name);
    lru_.pop_back();
  }
  lru_.push_front(Entry{std::string(name), std::string(storedHash), mac, verifiedAt});
  index_.emplace(lru_.front().name, lru_.begin());
}

bool CredentialCache::Lookup(std::string_view name, std::string_view storedHash,
                             std::string_view offeredPassword) {
  const Digest mac = HmacSha256(ProcessKey(), offeredPassword);
  const auto now = clock_();
  std::lock_guard lock(mu_);
  return HitLocked(name, storedHash, mac, now);
}

bool CredentialCache::Verify(std::string_view name, std::string_view storedHash,
                             std::string_view offeredPassword, const std::function<bool()>& slowCheck) {
  const Digest mac = HmacSha256(ProcessKey(), offeredPassword);
  // The entry's age counts from before the check: the hash the caller read may
  // already have been replaced while bcrypt ran.
  const auto started = clock_();

  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mu_);
    if (HitLocked(name, storedHash, mac, started)) return true;
    auto& running = flights_[std::string(name)];
    for (const auto& f : running) {
      if (f->storedHash == storedHash && DigestEqual(f->mac, mac)) {
        std::shared_future<bool> result = f->result;
        lock.unlock();
        return result.get();  // rethrows the leader's exception
      }
    }
    flight = std::make_shared<Flight>();
    flight->storedHash.assign(storedHash);
    flight->mac = mac;
    running.push_back(flight);
  }

  bool ok = false;
  std::exception_ptr error;
  try {
    ok = slowCheck();
  } catch (...) {
    error = std::current_exception();
  }

  {
    std::lock_guard lock(mu_);
    auto it = flights_.find(std::string(name));
    if (it != flights_.end()) {
      std::erase(it->second, flight);
      if (it->second.empty()) flights_.erase(it);
    }
    if (ok && !error && !flight->stale) StoreLocked(name, storedHash, mac, started);
  }
  if (error) {
    flight->promise.set_exception(error);
    std::rethrow_exception(error);
  }
  flight->promise.set_value(ok);
  return ok;
}

void CredentialCache::Invalidate(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(name); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  // Running checks are taken out of the table: their callers still get their
  // result, but later callers start a check of their own.
  if (auto it = flights_.find(std::string(name)); it != flights_.end()) {
    for (auto& f : it->second) f->stale = true;
    flights_.erase(it);
  }
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void CredentialCache::Clear() {
  std::lock_guard lock(mu_);
  index_.clear();
  lru_.clear();
  for (auto& [name, running] : flights_) {
    for (auto& f : running) f->stale = true;
  }
  flights_.clear();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

size_t CredentialCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace auth
