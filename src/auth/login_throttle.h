// Slowing down repeated failed logins from one client address.
//
// Each address that fails to log in gets an entry. Once an address has failed
// `limit` times within `window`, every later attempt from it waits a pause
// before it is judged: `delay` for the first attempt after the limit, doubling
// with each further failure, never more than `max_delay`. Each pause is
// stretched by a random share of itself (up to `jitter` times it, still within
// `max_delay`): addresses that started failing together, as the clients of one
// flood do, would otherwise come back at the same moments, and each time their
// password checks would reach the bcrypt pool as one burst that a legitimate
// login queues behind. The stretches desynchronise them for good: what one
// address was pushed back stays with it once its pauses reach the cap. A success resets the
// address to nothing; an address that has not failed for a whole `window` is
// forgotten as well. The caller takes the pause before it runs the password
// check, so a throttled client learns nothing earlier by giving up on a slow
// answer, and the check's CPU is spent at the throttled rate only.
//
// Memory is bounded: at most `capacity` addresses are remembered, the one that
// failed least recently is dropped first. The key is whatever the caller uses
// to name a client (the HTTP API and the SOCKS5 front pass the address without
// its port).
//
// Thread safety: every member function may be called from any thread at once;
// one mutex guards the entries. Blocking: none; each call takes the mutex for a
// map lookup and is fit for an I/O thread. The class never sleeps: Delay says
// how long to wait, and the caller waits on its own timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace auth {

struct ThrottleOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Failures within `window` before pauses start; 0 turns the throttle off.
  int limit = 5;
  std::chrono::milliseconds window = std::chrono::seconds(60);
  // The first pause; a pause of 0 turns the throttle off too.
  std::chrono::milliseconds delay = std::chrono::seconds(1);
  // The longest pause (raised to `delay` when smaller).
  std::chrono::milliseconds max_delay = std::chrono::seconds(30);
  // Each pause is drawn from [p, min((1 + jitter) × p, max_delay)] for its
  // length p; 0 makes pauses exact.
  double jitter = 1.0;
  size_t capacity = 10000;
  // Defaults to std::chrono::steady_clock::now; tests pass their own.
  Clock clock;
};

class LoginThrottle {
 public:
  explicit LoginThrottle(ThrottleOptions options = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The pause the next attempt from `key` waits before it is judged; zero when
  // the address is not throttled (or the throttle is off).
  std::chrono::milliseconds Delay(std::string_view key);
  // Counts one failed attempt of `key`.
  void Failed(std::string_view key);
  // A successful login of `key`: its failures are forgotten.
  void Succeeded(std::string_view key);

  bool enabled() const { return enabled_; }
  // The number of addresses remembered (stale ones included until touched or evicted).
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    // The times of the last `limit` failures, oldest first.
    std::vector<std::chrono::steady_clock::time_point> recent;
    // Failures since the limit was reached within the window; 0 while not throttled.
    int strikes = 0;
  };
  using Lru = std::list<Entry>;

  // With mu_ held: the entry of `key`, or end() when there is none or it has
  // gone stale (then it is dropped).
  Lru::iterator FindLocked(std::string_view key, std::chrono::steady_clock::time_point now);

  const ThrottleOptions opts_;
  const bool enabled_;

  mutable std::mutex mu_;
  std::minstd_rand random_;                                    // the stretches of the pauses
  Lru lru_;                                                    // most recent failure first
  std::unordered_map<std::string_view, Lru::iterator> index_;  // keys view Entry::key
};

}  // namespace auth
