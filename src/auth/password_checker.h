// The password check of every login (SOCKS5 clients and administrators): the
// verified-credential cache in front of bcrypt, bcrypt on a pool of its own, and
// the same bcrypt cost for a user name that does not exist.
//
// bcrypt at cost 10 takes tens of milliseconds of CPU. It runs on this
// checker's own bounded thread pool, so that a flood of logins cannot take the
// threads that serve database calls and HTTP handlers; a cache hit never comes
// here at all (Cached answers it on the caller's thread). A user name that has
// no row is checked against a dummy hash of cost 10 made once at construction,
// so that an unknown name and a wrong password cost the same and cannot be told
// apart by the time of the answer.
//
// Thread safety: every member function may be called from any thread at once.
// Blocking: Cached never blocks (a mutex and one HMAC); Check blocks the caller
// for a bcrypt check, which it runs on the caller's thread (callers put it on
// pool()); CheckOnPool runs it on the pool and blocks until it is done;
// CheckAsync runs it on the pool and returns at once.
// The constructor blocks for one bcrypt hash (the dummy).
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/credential_cache.h"

namespace auth {

class PasswordChecker {
 public:
  // threads 0: max(2, cores / 2).
  explicit PasswordChecker(std::shared_ptr<CredentialCache> cache, size_t threads = 0);
  ~PasswordChecker();
  PasswordChecker(const PasswordChecker&) = delete;
  PasswordChecker& operator=(const PasswordChecker&) = delete;

  // True when the offered password verified against storedHash within the
  // cache's lifetime: no bcrypt needed. False says only "not cached".
  bool Cached(std::string_view name, std::string_view storedHash, std::string_view password);

  // Whether password matches storedHash, through the cache (a burst of one
  // user's logins shares one bcrypt check). known false (no such user): one
  // bcrypt check against the dummy hash, and always false.
  bool Check(std::string_view name, bool known, std::string_view storedHash, std::string_view password);

  // Check run on the pool while the caller waits: for callers on a thread that
  // may block but should not spend its own CPU on bcrypt (the HTTP guard), so
  // that bcrypt's concurrency stays bounded by the pool whoever asks.
  bool CheckOnPool(std::string_view name, bool known, std::string_view storedHash, std::string_view password);

  // Check on the pool without waiting for it: `done` is called once, on a
  // thread of the pool, with the answer, or with what Check threw (and false).
  // The texts are copied; done must not block for long (it holds a pool thread).
  void CheckAsync(std::string name, bool known, std::string storedHash, std::string password,
                  std::function<void(std::exception_ptr error, bool matched)> done);

  CredentialCache& cache() { return *cache_; }
  const std::shared_ptr<CredentialCache>& shared_cache() const { return cache_; }
  boost::asio::thread_pool& pool() { return pool_; }

  // Counts for tests and diagnostics: bcrypt checks of real hashes, and of the dummy.
  uint64_t slow_checks() const { return slowChecks_.load(); }
  uint64_t dummy_checks() const { return dummyChecks_.load(); }

 private:
  const std::shared_ptr<CredentialCache> cache_;
  const std::string dummyHash_;
  std::atomic<uint64_t> slowChecks_{0};
  std::atomic<uint64_t> dummyChecks_{0};
  boost::asio::thread_pool pool_;  // last: joined first, while the members above still live
};

// The size of a checker's pool when none is asked for: max(2, cores / 2).
size_t DefaultCheckThreads();

}  // namespace auth
