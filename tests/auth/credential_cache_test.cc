#include "auth/credential_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/bcrypt.h"

namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<int64_t> ns{1'000'000'000};
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  auth::CredentialCache::Clock fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
};

// Stands in for bcrypt: "hash-of-X" matches password X, and every call is counted.
class CacheTest : public ::testing::Test {
 protected:
  bool Verify(auth::CredentialCache& c, const std::string& name, const std::string& hash,
              const std::string& pw) {
    return c.Verify(name, hash, pw, [&] {
      ++checks;
      return hash == "hash-of-" + pw;
    });
  }

  ManualClock clock;
  std::atomic<int> checks{0};
};

TEST_F(CacheTest, HitSkipsTheSlowCheckUntilTheTtlRunsOut) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  EXPECT_FALSE(cache.Lookup("alice", "hash-of-pw", "pw"));
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 1);

  clock.Advance(5min - 1ns);
  EXPECT_TRUE(cache.Lookup("alice", "hash-of-pw", "pw"));
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 1) << "a hit within the TTL runs no check";

  // A hit does not extend the entry's life: the age counts from the check.
  clock.Advance(1ns);
  EXPECT_FALSE(cache.Lookup("alice", "hash-of-pw", "pw"));
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 2) << "an expired entry is checked again";
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 2) << "and the fresh success is cached again";
}

TEST_F(CacheTest, DefaultTtlIsFiveMinutes) {
  auth::CredentialCache cache(16, auth::CredentialCache::kDefaultTtl, clock.fn());
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  clock.Advance(4min + 59s);
  EXPECT_TRUE(cache.Lookup("alice", "hash-of-pw", "pw"));
  clock.Advance(1s);
  EXPECT_FALSE(cache.Lookup("alice", "hash-of-pw", "pw"));
}

TEST_F(CacheTest, ChangedStoredHashNeverMatchesTheOldEntry) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-old", "old"));

  // The password was changed: the database now holds another hash. The old
  // password, which verified a moment ago, is checked against the new hash and fails.
  EXPECT_FALSE(Verify(cache, "alice", "hash-of-new", "old"));
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-new", "new"));
  EXPECT_EQ(checks, 3);

  // A rehash of the same password (same password, another salt) is also a miss.
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-new", "new"));
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(cache.Verify("alice", "hash-of-new+other-salt", "new", [&] { return ++checks, true; }));
  EXPECT_EQ(checks, 4);
  EXPECT_FALSE(cache.Lookup("alice", "hash-of-new", "new")) << "the entry holds only the latest hash";
}

TEST_F(CacheTest, WrongPasswordsAreAlwaysCheckedAndNeverCached) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  // Failures before any success: every one runs the check.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(Verify(cache, "alice", "hash-of-pw", "guess"));
    EXPECT_EQ(checks, i);
  }
  EXPECT_EQ(cache.size(), 0u);

  // After a cached success, a different password (also one that differs only
  // in its last byte, or is a prefix) still runs the check and fails.
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 4);
  int expected = 4;
  for (const std::string& wrong : std::vector<std::string>{"pW", "p", "pw ", "", std::string("pw\0", 3)}) {
    EXPECT_FALSE(cache.Lookup("alice", "hash-of-pw", wrong));
    EXPECT_FALSE(Verify(cache, "alice", "hash-of-pw", wrong)) << wrong;
    EXPECT_EQ(checks, ++expected) << wrong;
  }
  // The wrong attempts did not push out the right password's entry.
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, expected);

  // Entries are per user: the same hash and password under another name is not a hit.
  EXPECT_FALSE(cache.Lookup("bob", "hash-of-pw", "pw"));
}

TEST_F(CacheTest, LeastRecentlyUsedIsEvictedAtCapacity) {
  auth::CredentialCache cache(2, 5min, clock.fn());
  EXPECT_TRUE(Verify(cache, "a", "hash-of-1", "1"));
  EXPECT_TRUE(Verify(cache, "b", "hash-of-2", "2"));
  EXPECT_TRUE(Verify(cache, "a", "hash-of-1", "1"));  // a is now the most recent
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(Verify(cache, "c", "hash-of-3", "3"));  // evicts b
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(cache.size(), 2u);

  EXPECT_TRUE(cache.Lookup("a", "hash-of-1", "1"));
  EXPECT_TRUE(cache.Lookup("c", "hash-of-3", "3"));
  EXPECT_FALSE(cache.Lookup("b", "hash-of-2", "2"));
  EXPECT_TRUE(Verify(cache, "b", "hash-of-2", "2"));
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(cache.size(), 2u);

  // Capacity 0 keeps nothing.
  auth::CredentialCache none(0, 5min, clock.fn());
  EXPECT_TRUE(Verify(none, "a", "hash-of-1", "1"));
  EXPECT_TRUE(Verify(none, "a", "hash-of-1", "1"));
  EXPECT_EQ(checks, 6);
  EXPECT_EQ(none.size(), 0u);
}

TEST_F(CacheTest, InvalidateAndClear) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_TRUE(Verify(cache, "bob", "hash-of-pw", "pw"));
  EXPECT_TRUE(Verify(cache, "carol", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 3);

  cache.Invalidate("alice");
  cache.Invalidate("nobody");
  EXPECT_FALSE(cache.Lookup("alice", "hash-of-pw", "pw"));
  EXPECT_TRUE(cache.Lookup("bob", "hash-of-pw", "pw"));
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 4);

  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  for (const char* name : {"alice", "bob", "carol"}) EXPECT_TRUE(Verify(cache, name, "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 7);
}

// A check that was running when the user was invalidated (say, disabled) must
// not leave a success behind, and logins after the invalidation do not join it.
TEST_F(CacheTest, InvalidateDuringACheckLeavesNoEntry) {
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "Clear" : "Invalidate");
    auth::CredentialCache cache(16, 5min, clock.fn());
    std::promise<void> entered, gate;
    std::shared_future<void> gateOpen = gate.get_future().share();
    auto stale = std::async(std::launch::async, [&] {
      return cache.Verify("alice", "hash-of-pw", "pw", [&] {
        entered.set_value();
        gateOpen.wait();
        return true;
      });
    });
    entered.get_future().wait();
    if (clear) {
      cache.Clear();
    } else {
      cache.Invalidate("alice");
    }

    // A login after the invalidation runs a check of its own while the stale one
    // is still blocked (joining it would wait for the gate).
    std::atomic<int> own{0};
    auto later = std::async(std::launch::async, [&] {
      return cache.Verify("alice", "hash-of-pw", "pw", [&] { return ++own, true; });
    });
    bool ranAlone = later.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ranAlone) << "the later login joined the stale check";
    if (ranAlone) {
      EXPECT_TRUE(later.get());
      EXPECT_EQ(own, 1);
      cache.Invalidate(
          "alice");  // drop the later login's entry: only the stale check's result is left to see
    }
    gate.set_value();
    EXPECT_TRUE(stale.get()) << "the caller of the stale check still gets its answer";
    if (!ranAlone) {
      EXPECT_TRUE(later.get());
    }
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.Lookup("alice", "hash-of-pw", "pw"));
  }
}

TEST_F(CacheTest, SlowCheckExceptionReachesTheCallerAndCachesNothing) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  EXPECT_THROW(
      cache.Verify("alice", "hash-of-pw", "pw", []() -> bool { throw std::runtime_error("db gone"); }),
      std::runtime_error);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(Verify(cache, "alice", "hash-of-pw", "pw"));
  EXPECT_EQ(checks, 1) << "the failed check left no running entry to join";
}

TEST_F(CacheTest, ConcurrentLoginsOfOneUserShareOneCheck) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return cache.Verify("alice", "hash-of-pw", "pw", [&] {
        ++checks;
        std::this_thread::sleep_for(300ms);
        return true;
      });
    }));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(checks, 1);
}

// Two different passwords for one user at once: each gets its own check, and
// the checks run side by side rather than one after the other.
TEST_F(CacheTest, DifferentPasswordsDoNotShareACheck) {
  auth::CredentialCache cache(16, 5min, clock.fn());
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int maxActive = 0;
  auto check = [&](bool answer) {
    return [&, answer] {
      std::unique_lock lock(mu);
      ++checks;
      ++active;
      maxActive = std::max(maxActive, active);
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return maxActive == 2; });
      --active;
      return answer;
    };
  };
  std::latch start(2);
  auto right = std::async(std::launch::async, [&] {
    start.arrive_and_wait();
    return cache.Verify("alice", "hash-of-pw", "pw", check(true));
  });
  auto wrong = std::async(std::launch::async, [&] {
    start.arrive_and_wait();
    return cache.Verify("alice", "hash-of-pw", "guess", check(false));
  });
  EXPECT_TRUE(right.get());
  EXPECT_FALSE(wrong.get());
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(maxActive, 2);
}

// The cache in front of real bcrypt hashes.
TEST(CredentialCacheBcrypt, RealHashes) {
  auto first = base::HashPassword("s3cret", 4);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auth::CredentialCache cache(16);
  int checks = 0;
  auto verify = [&](const std::string& hash, const std::string& pw) {
    return cache.Verify("alice", hash, pw, [&] {
      ++checks;
      return base::VerifyPassword(hash, pw);
    });
  };
  EXPECT_TRUE(verify(*first, "s3cret"));
  EXPECT_TRUE(verify(*first, "s3cret"));
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(verify(*first, "s3cret!"));
  EXPECT_EQ(checks, 2);

  // The same password hashed again (a password reset to the same value) has another salt.
  auto second = base::HashPassword("s3cret", 4);
  ASSERT_TRUE(second.ok());
  ASSERT_NE(*first, *second);
  EXPECT_TRUE(verify(*second, "s3cret"));
  EXPECT_EQ(checks, 3);

  // A changed password: the old one is refused against the new hash.
  auto third = base::HashPassword("n3w", 4);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(verify(*third, "s3cret"));
  EXPECT_TRUE(verify(*third, "n3w"));
  EXPECT_TRUE(verify(*third, "n3w"));
  EXPECT_EQ(checks, 5);

  // bcrypt never accepts a password longer than 72 bytes, so the cache never keeps one.
  auto long72 = base::HashPassword(std::string(72, 'a'), 4);
  ASSERT_TRUE(long72.ok());
  EXPECT_FALSE(verify(*long72, std::string(73, 'a')));
  EXPECT_FALSE(verify(*long72, std::string(73, 'a')));
  EXPECT_EQ(checks, 7);
}

}  // namespace
