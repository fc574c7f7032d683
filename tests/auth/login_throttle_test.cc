// The failed-login throttle on a clock the test moves by hand.
#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  auth::ThrottleOptions::Clock fn() {
    return [this] { return now; };
  }
};

auth::ThrottleOptions Options(FakeClock& clock) {
  auth::ThrottleOptions o;  // 5 failures within 60 s, 1 s doubling up to 30 s
  o.clock = clock.fn();
  o.jitter = 0;  // exact pauses; the stretches have a test of their own
  return o;
}

TEST(LoginThrottle, PausesGrowFromTheLimitUpToTheCap) {
  FakeClock clock;
  auth::LoginThrottle t(Options(clock));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.Delay("10.0.0.1"), 0ms) << "failure " << i << " is still within the limit";
    t.Failed("10.0.0.1");
    clock.now += 5s;
  }
  const std::vector<milliseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.Delay("10.0.0.1"), want[i]) << "attempt " << 6 + i;
    t.Failed("10.0.0.1");
    clock.now += 20s;  // within the window of the previous failure: the pauses keep growing
  }
  EXPECT_EQ(t.Delay("10.0.0.2"), 0ms) << "another address is not affected";

  // Many more failures never overflow the doubling.
  for (int i = 0; i < 200; ++i) t.Failed("10.0.0.1");
  EXPECT_EQ(t.Delay("10.0.0.1"), 30s);
}

TEST(LoginThrottle, SuccessAndAQuietWindowForget) {
  FakeClock clock;
  auth::LoginThrottle t(Options(clock));
  for (int i = 0; i < 7; ++i) t.Failed("a");
  ASSERT_EQ(t.Delay("a"), 4s);
  t.Succeeded("a");
  EXPECT_EQ(t.Delay("a"), 0ms);
  EXPECT_EQ(t.size(), 0u);
  for (int i = 0; i < 4; ++i) t.Failed("a");
  EXPECT_EQ(t.Delay("a"), 0ms) << "counting starts again from nothing after a success";
  t.Failed("a");
  EXPECT_EQ(t.Delay("a"), 1s);

  // A whole window without a failure: forgiven.
  clock.now += 61s;
  EXPECT_EQ(t.Delay("a"), 0ms);
  EXPECT_EQ(t.size(), 0u) << "the stale entry is dropped";
}

TEST(LoginThrottle, OnlyFailuresWithinOneWindowCount) {
  FakeClock clock;
  auth::LoginThrottle t(Options(clock));
  // One failure every 20 s: any five of them span 80 s, more than the window.
  for (int i = 0; i < 20; ++i) {
    t.Failed("slow");
    EXPECT_EQ(t.Delay("slow"), 0ms) << "failure " << i;
    clock.now += 20s;
  }
  // Five within a window, the last one just inside it.
  FakeClock c2;
  auth::LoginThrottle u(Options(c2));
  for (int i = 0; i < 4; ++i) u.Failed("x");
  c2.now += 59s;
  u.Failed("x");
  EXPECT_EQ(u.Delay("x"), 1s) << "five within 59 s";
}

TEST(LoginThrottle, MemoryIsCappedOldestFirst) {
  FakeClock clock;
  auto o = Options(clock);
  o.capacity = 3;
  o.limit = 1;
  auth::LoginThrottle t(o);
  for (const char* k : {"a", "b", "c"}) t.Failed(k);
  t.Failed("a");  // a is the most recent failure now
  t.Failed("d");  // evicts b, the least recent
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.Delay("b"), 0ms);
  EXPECT_EQ(t.Delay("a"), 2s);
  EXPECT_EQ(t.Delay("c"), 1s);
  EXPECT_EQ(t.Delay("d"), 1s);
  for (int i = 0; i < 10000; ++i) t.Failed("k" + std::to_string(i));
  EXPECT_EQ(t.size(), 3u);
}

// Addresses throttled together get pauses of different lengths, each between
// its exact length and twice that, and never beyond the cap.
TEST(LoginThrottle, PausesAreStretchedApartWithinTheCap) {
  FakeClock clock;
  auto o = Options(clock);
  o.jitter = 1.0;
  auth::LoginThrottle t(o);
  std::vector<milliseconds> first, capped;
  for (int a = 0; a < 64; ++a) {
    const std::string key = "10.0.1." + std::to_string(a);
    for (int i = 0; i < 5; ++i) t.Failed(key);
    first.push_back(t.Delay(key));
    for (int i = 0; i < 10; ++i) t.Failed(key);
    capped.push_back(t.Delay(key));
  }
  for (auto d : first) {
    EXPECT_GE(d, 1s);
    EXPECT_LE(d, 2s);
  }
  std::sort(first.begin(), first.end());
  EXPECT_GT(first.back() - first.front(), 500ms) << "64 addresses, and their pauses hardly differ";
  for (auto d : capped) EXPECT_EQ(d, 30s) << "the cap is the cap";
}

TEST(LoginThrottle, ZeroSettingsTurnItOff) {
  FakeClock clock;
  for (auto change :
       {+[](auth::ThrottleOptions& o) { o.limit = 0; }, +[](auth::ThrottleOptions& o) { o.delay = 0ms; },
        +[](auth::ThrottleOptions& o) { o.window = 0ms; }}) {
    auto o = Options(clock);
    change(o);
    auth::LoginThrottle t(o);
    EXPECT_FALSE(t.enabled());
    for (int i = 0; i < 50; ++i) t.Failed("a");
    EXPECT_EQ(t.Delay("a"), 0ms);
    EXPECT_EQ(t.size(), 0u);
  }
  // A cap below the first pause is raised to it.
  auto o = Options(clock);
  o.delay = 2s;
  o.max_delay = 1s;
  o.limit = 1;
  auth::LoginThrottle t(o);
  for (int i = 0; i < 5; ++i) t.Failed("a");
  EXPECT_EQ(t.Delay("a"), 2s);
}

TEST(LoginThrottle, ManyThreadsAtOnce) {
  auth::ThrottleOptions o;
  o.capacity = 64;
  auth::LoginThrottle t(o);
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&t, n] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "10.0." + std::to_string(n) + "." + std::to_string(i % 100);
        t.Failed(key);
        (void)t.Delay(key);
        if (i % 7 == 0) t.Succeeded(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(t.size(), 64u);
}

}  // namespace
