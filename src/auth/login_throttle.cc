/*
 * Keeps one entry for each key that has failed in a list ordered by latest failure, and an index
 * that maps the key to its list node. Failed creates or refreshes entries and raises their strike
 * count, Delay turns that count into a pause, and Succeeded removes the entry. The list and the
 * index change together under one mutex.
 */
#include "auth/login_throttle.h"

#include <algorithm>

namespace auth {

namespace {

ThrottleOptions Normalised(ThrottleOptions o) {
  if (!o.clock) o.clock = [] { return std::chrono::steady_clock::now(); };
  if (o.max_delay < o.delay) o.max_delay = o.delay;
  if (!(o.jitter > 0)) o.jitter = 0;  // NaN too
  return o;
}

}  // namespace

// opts_ is declared before enabled_, so the switch is worked out from the normalised options.
LoginThrottle::LoginThrottle(ThrottleOptions options)
    : opts_(Normalised(std::move(options))),
      enabled_(opts_.limit > 0 && opts_.window.count() > 0 && opts_.delay.count() > 0 && opts_.capacity > 0),
      random_(std::random_device{}()) {}

// back() relies on recent never being empty: Failed adds a time to each new entry before it
// releases the mutex.
LoginThrottle::Lru::iterator LoginThrottle::FindLocked(std::string_view key,
                                                       std::chrono::steady_clock::time_point now) {
  auto it = index_.find(key);
  if (it == index_.end()) return lru_.end();
  auto entry = it->second;
  // Quiet for a whole window since the last failure: forgiven.
  if (now - entry->recent.back() > opts_.window) {
    // The index goes first, because its key is a view into the string that the list node owns.
    index_.erase(it);
    lru_.erase(entry);
    return lru_.end();
  }
  return entry;
}

std::chrono::milliseconds LoginThrottle::Delay(std::string_view key) {
  if (!enabled_) return std::chrono::milliseconds(0);
  std::lock_guard lock(mu_);
  auto entry = FindLocked(key, opts_.clock());
  if (entry == lru_.end() || entry->strikes == 0) return std::chrono::milliseconds(0);
  // delay × 2^(strikes-1), stopping the doubling once the cap is reached (no overflow).
  auto pause = opts_.delay;
  // With the defaults, strikes 1, 2 and 5 give 1 s, 2 s and 16 s; strikes 6 doubles to 32 s and is
  // cut to 30 s.
  for (int i = 1; i < entry->strikes && pause < opts_.max_delay; ++i) pause *= 2;
  pause = std::min(pause, opts_.max_delay);
  if (opts_.jitter > 0 && pause < opts_.max_delay) {
    // A pause of 16 s under a 30 s cap has room for min(16, 14) = 14 s, so the result lies between
    // 16 s and 30 s.
    const auto room = std::min(std::chrono::duration<double, std::milli>(pause) * opts_.jitter,
                               std::chrono::duration<double, std::milli>(opts_.max_delay - pause));
    std::uniform_real_distribution<double> share(0.0, 1.0);
    pause += std::chrono::duration_cast<std::chrono::milliseconds>(room * share(random_));
  }
  return pause;
}

void LoginThrottle::Failed(std::string_view key) {
  if (!enabled_) return;
  const auto now = opts_.clock();
  std::lock_guard lock(mu_);
  auto entry = FindLocked(key, now);
  if (entry == lru_.end()) {
    lru_.push_front(Entry{std::string(key), {}, 0});
    entry = lru_.begin();
    // The view stays valid while the entry lives, since splicing a list node does not move it in
    // memory.
    index_.emplace(entry->key, entry);
    if (lru_.size() > opts_.capacity) {
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
  } else {
    lru_.splice(lru_.begin(), lru_, entry);
  }
  entry->recent.push_back(now);
  const size_t limit = static_cast<size_t>(opts_.limit);
  if (entry->recent.size() > limit) entry->recent.erase(entry->recent.begin());
  // Once strikes is above 0, further failures count however they are spaced, until a quiet window
  // or a success drops the entry.
  if (entry->strikes > 0) {
    ++entry->strikes;
  } else if (entry->recent.size() == limit && now - entry->recent.front() <= opts_.window) {
    entry->strikes = 1;
  }
}

void LoginThrottle::Succeeded(std::string_view key) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return;
  auto entry = it->second;
  index_.erase(it);
  lru_.erase(entry);
}

size_t LoginThrottle::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace auth
