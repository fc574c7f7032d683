// A cache of recently verified passwords, so that a user who logs in again
// within a few minutes does not pay a full bcrypt check (tens of milliseconds of
// CPU) on every connection or API request.
//
// An entry is kept per user name and holds the stored bcrypt hash that the
// password verified against, an HMAC-SHA-256 of the offered password under the
// process's random key (auth::ProcessKey) and the time of the check. No
// plaintext password is kept, and an entry alone cannot be checked against
// guesses without the key, which never leaves this process's memory.
//
// Rules of Verify:
// - a hit needs an entry younger than the TTL whose stored hash equals the hash
//   the caller read from the database byte for byte (a changed password, or a
//   rehash, never matches an old entry) and whose HMAC equals the offered
//   password's (compared in constant time);
// - anything else runs the caller's slow check (the bcrypt verify); only a
//   success is kept, so a wrong password always costs a full check and a cached
//   success never lets a different password in;
// - calls that miss with the same name, stored hash and password while a check
//   for them is running wait for that check and take its result (true or false)
//   instead of starting their own: a burst of logins of one user costs one
//   bcrypt check. Different passwords never share a check.
// - Invalidate(name) and Clear() drop entries at once, and a check that was
//   running when they were called does not leave an entry behind.
//
// Changes made elsewhere (another instance on the same database, an
// administrator tool) reach this cache only through the stored hash the caller
// passes in, or through the caller calling Invalidate: the cache itself does not
// watch the database.
//
// Thread safety: every member function may be called from any thread at once;
// one mutex guards the entries and the running checks and is never held while
// a slow check runs or a caller waits.
// Blocking: a hit takes only the mutex and one HMAC (about a microsecond) and is
// fit for an I/O thread; Lookup never blocks beyond that. A miss in Verify
// blocks the caller for the whole slow check, its own or the one it joined, so
// Verify belongs on the worker pool unless Lookup has already answered true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/hmac.h"

namespace auth {

class CredentialCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::nanoseconds kDefaultTtl = std::chrono::minutes(5);

  // Keeps at most `capacity` users (the least recently used goes first; 0 keeps
  // none but still shares running checks) for `ttl` after each successful check.
  // clock defaults to std::chrono::steady_clock::now; tests pass their own.
  explicit CredentialCache(size_t capacity, std::chrono::nanoseconds ttl = kDefaultTtl, Clock clock = {});
  ~CredentialCache();
  CredentialCache(const CredentialCache&) = delete;
  CredentialCache& operator=(const CredentialCache&) = delete;

  // True when the offered password verifies for `name` against storedHash:
  // from the cache when the rules above allow it, otherwise by slowCheck(),
  // which must return whether offeredPassword matches storedHash (typically
  // base::VerifyPassword(storedHash, offeredPassword)). An exception thrown by
  // slowCheck reaches this caller and every caller that waited for that check;
  // nothing is cached then.
  bool Verify(std::string_view name, std::string_view storedHash, std::string_view offeredPassword,
              const std::function<bool()>& slowCheck);

  // The hit path of Verify alone: true when Verify would answer true without a
  // slow check. Never runs or waits for a check; a false says only "not cached".
  bool Lookup(std::string_view name, std::string_view storedHash, std::string_view offeredPassword);

  // Forgets the user's entry, for a password, status or deletion change made
  // through this process.
  void Invalidate(std::string_view name);
  // Forgets every entry.
  void Clear();

  // Grows with every Invalidate and Clear. What a caller keeps beside this
  // cache about the same users (their rows) is stale once the generation has
  // moved past the one it read before reading them.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // The number of entries held (expired ones included until they are touched or evicted).
  size_t size() const;

 private:
  struct Entry {
    std::string name;
    std::string storedHash;
    Digest mac;
    std::chrono::steady_clock::time_point verifiedAt;
  };
  struct Flight;
  using Lru = std::list<Entry>;

  // Both run with mu_ held.
  bool HitLocked(std::string_view name, std::string_view storedHash, const Digest& mac,
                 std::chrono::steady_clock::time_point now);
  void StoreLocked(std::string_view name, std::string_view storedHash, const Digest& mac,
                   std::chrono::steady_clock::time_point verifiedAt);

  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  const Clock clock_;

  std::atomic<uint64_t> generation_{0};
  mutable std::mutex mu_;
  Lru lru_;                                                    // most recently used first
  std::unordered_map<std::string_view, Lru::iterator> index_;  // keys view Entry::name
  // Running checks by user name; a user rarely has more than one.
  std::unordered_map<std::string, std::vector<std::shared_ptr<Flight>>> flights_;
};

}  // namespace auth
