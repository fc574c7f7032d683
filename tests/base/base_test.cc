/*
 * Exercises the base library: errors and results, time text, JSON output, the logger and the
 * hand-over of work to a thread pool. Most logger tests write into a sink held in memory and read
 * the lines back, as raw text where key order matters and as parsed objects elsewhere. Tests of
 * fatal entries run in a child process, because such an entry ends the process. The pool tests
 * drive one coroutine on the test's own thread and look at its results only after the io_context
 * has run dry and the pool is joined.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "support.h"

namespace {

using base::Error;

// Its identity comes from this one New call, so tests compare against this object and not against
// another error with the same text.
const Error ErrSentinel = Error::New("sentinel");

TEST(Error, WrapKeepsTextAndIdentityThroughTheChain) {
  Error wrapped = Error::Wrap("监听失败", Error::Wrap("inner", ErrSentinel));
  EXPECT_EQ(wrapped.text(), "监听失败: inner: sentinel");
  EXPECT_TRUE(wrapped.Is(ErrSentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("sentinel"))) << "same text, other identity";
  // The search goes from the outer error inwards. The sentinel wraps nothing, so it can't match an
  // error that contains it.
  EXPECT_FALSE(ErrSentinel.Is(wrapped));
}

TEST(Result, ValueAndError) {
  base::Result<int> a = 5;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  base::Result<int> b = ErrSentinel;
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(ErrSentinel));
  base::Status s;
  EXPECT_TRUE(s.ok());
  s = ErrSentinel;
  EXPECT_FALSE(s.ok());
}

// TZ belongs to the whole process. Clearing it after each test keeps one test's zone from leaking
// into the next.
class WithZone : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library keeps the zone it has read, so a changed TZ is only sure to count after tzset.
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(WithZone, RFC3339FractionAndOffset) {
  SetZone("UTC");
  struct Case {
    int64_t sec;
    int32_t ns;
    const char* want;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 500000000, "2023-11-14T22:13:20.5Z"},
      {1700000000, 123456789, "2023-11-14T22:13:20.123456789Z"},
      {1700000000, 1000, "2023-11-14T22:13:20.000001Z"},
  };
  // Trailing zeros of the fraction are dropped: 500000000 ns prints as .5, 1000 ns as .000001, and
  // 0 ns prints no fraction at all.
  for (const auto& c : cases) EXPECT_EQ(base::FormatRFC3339(base::Time::FromUnix(c.sec, c.ns)), c.want);
  // A default Time is the start of year 1 and not the Unix epoch, so it stays distinct from
  // FromUnix(0).
  EXPECT_EQ(base::FormatRFC3339(base::Time{}), "0001-01-01T00:00:00Z");
  SetZone("Asia/Shanghai");
  EXPECT_EQ(base::FormatRFC3339(base::Time::FromUnix(0)), "1970-01-01T08:00:00+08:00");
  // An offset that is not a whole number of hours: midnight UTC less 3:30 is 20:30 on the day
  // before, so the date changes too.
  SetZone("America/St_Johns");
  EXPECT_EQ(base::FormatRFC3339(base::Time::FromUnix(0)), "1969-12-31T20:30:00-03:30");
}

TEST_F(WithZone, ParseReadsEveryStoredForm) {
  SetZone("Asia/Shanghai");
  const base::Time want = base::Time::FromUnix(1700000000, 123456000);
  // Five spellings of one instant. The fourth has no offset and is read in the local zone, so it
  // depends on the SetZone call above: 06:13:20 at +08:00 is 22:13:20 UTC on the day before.
  for (const char* text :
       {"2023-11-14T22:13:20.123456Z", "2023-11-15 06:13:20.123456+08:00", "2023-11-14 22:13:20.123456+00",
        "2023-11-15 06:13:20.123456", "2023-11-15T06:13:20.123456+0800"}) {
    auto t = base::ParseTime(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(*t, want) << text;
  }
  auto round = base::ParseTime(base::FormatDB(want));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, want);
  // The zero time has to survive storage, so that IsZero still recognises it when it is read back.
  auto zero = base::ParseTime(base::FormatDB(base::Time{}));
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_FALSE(base::ParseTime("yesterday").ok());
  // Month 13 is refused and not carried over into January of the next year.
  EXPECT_FALSE(base::ParseTime("2023-13-01 00:00:00").ok());
}

TEST_F(WithZone, AddDaysKeepsWallClockAcrossDaylightSaving) {
  SetZone("Europe/Berlin");
  // 2024-03-30 12:00 CET; the clocks move forward in the night to the 31st.
  auto start = base::ParseTime("2024-03-30 12:00:00+01:00");
  ASSERT_TRUE(start.ok());
  base::Time next = start->AddDays(1);
  EXPECT_EQ(base::FormatRFC3339(next), "2024-03-31T12:00:00+02:00");
  // Noon at +01:00 is 11:00 UTC and the next noon at +02:00 is 10:00 UTC, so this calendar day
  // lasts 23 hours. Adding a fixed 24 hours would land on 13:00.
  EXPECT_EQ(next.Since(*start), std::chrono::hours(23));
  EXPECT_EQ(base::FormatRFC3339(start->AddDays(-3)), "2024-03-27T12:00:00+01:00");
}

TEST(Json, EscapesAndLayout) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("a")
      .String("<b>&\"\\\n\x01")
      .Key("sep")
      .String("\u2028\u2029")
      .Key("bad")
      .String(std::string("x\xff", 2))
      .Key("list")
      .BeginArray()
      .Int(-1)
      .Uint(18446744073709551615ull)
      .Bool(true)
      .Null()
      .EndArray()
      .Key("f")
      .Double(0.5)
      .Key("cn")
      .String("中文")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":"\u003cb\u003e\u0026\"\\\n\u0001","sep":"\u2028\u2029","bad":"x\ufffd",)"
                     R"("list":[-1,18446744073709551615,true,null],"f":0.5,"cn":"中文"})");
  std::string d;
  for (double v : {1.0, 1e21, 1e-7, 1734772030.123456, 100.0}) {
    // The function appends to the string, so the buffer must be emptied before each value.
    d.clear();
    base::AppendJsonDouble(d, v);
    EXPECT_FALSE(d.empty());
  }
  d.clear();
  base::AppendJsonDouble(d, 1e-7);
  // The exponent has no padding zero: printf would write 1e-07.
  EXPECT_EQ(d, "1e-7");
  d.clear();
  base::AppendJsonDouble(d, 100.0);
  EXPECT_EQ(d, "100");
}

TEST(Logger, KeyOrderFieldsAndStacktrace) {
  auto sink = std::make_shared<qvtest::CaptureSink>();
  base::Logger log(sink);
  log.Info("SOCKS5 服务器启动", {{"addr", "0.0.0.0:1080"}, {"max_connections", 10}, {"ok", true}});
  log.Error("握手失败", {base::Err(Error::New("EOF")), {"client", "127.0.0.1:5"}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_TRUE(lines[0].starts_with("{\"level\":\"info\",\"ts\":")) << lines[0];
  const auto& first = lines[0];
  // Gives the offset of a quoted key in the raw line, so that comparing two offsets compares the
  // order in which the keys were written.
  auto pos = [&](const std::string& s, const char* k) { return s.find(std::string("\"") + k + "\":"); };
  EXPECT_LT(pos(first, "ts"), pos(first, "caller"));
  EXPECT_LT(pos(first, "caller"), pos(first, "msg"));
  EXPECT_LT(pos(first, "msg"), pos(first, "addr"));
  EXPECT_LT(pos(first, "addr"), pos(first, "max_connections"));
  // The caller is given as the last directory and the file name, followed by the line number.
  EXPECT_NE(first.find("\"caller\":\"base/base_test.cc:"), std::string::npos) << first;
  EXPECT_EQ(first.find("stacktrace"), std::string::npos);
  // Parsed entries come in the order they were logged, so index 1 is the error entry. base::Err
  // supplies the field named "error".
  auto err = sink->All()[1];
  EXPECT_EQ(err.at("level").as_string(), "error");
  EXPECT_EQ(err.at("error").as_string(), "EOF");
  EXPECT_TRUE(err.at("ts").is_double());
  EXPECT_TRUE(err.contains("stacktrace"));
  // The stack is written after the caller's own fields.
  EXPECT_GT(pos(lines[1], "stacktrace"), pos(lines[1], "client"));
}

TEST(Logger, SamplingPerSecondLevelAndMessage) {
  auto sink = std::make_shared<qvtest::CaptureSink>();
  base::Logger log(sink);
  // Make sure the burst falls within one second.
  while (base::Time::Now().nanos() > 500000000) {
  }
  // Entries are counted by level and message alone. The connections field differs in each of
  // these, yet they share one count, while the info entries with the same text and the warnings
  // with another text are counted apart and stay far below the limit of 100.
  for (int i = 0; i < 350; ++i) log.Warn("达到最大连接数限制", {{"connections", i}});
  for (int i = 0; i < 5; ++i) log.Info("达到最大连接数限制");
  for (int i = 0; i < 5; ++i) log.Warn("other");
  EXPECT_EQ(sink->Entries("达到最大连接数限制").size(),
            100u + 2u + 5u);  // 1..100, 200, 300, then the info ones
  EXPECT_EQ(sink->Entries("other").size(), 5u);
  auto kept = sink->Entries("达到最大连接数限制");
  // The field counts from 0, so the 200th warning carries 199. It stands at index 100, right after
  // the first hundred.
  EXPECT_EQ(kept[100].at("connections").as_int64(), 199);
  EXPECT_EQ(kept[101].at("connections").as_int64(), 299);
}

TEST(Logger, FatalWritesAndExitsOne) {
  // The statement runs in a child process, so the exit does not end the test run. The pattern is
  // matched against the child's stderr, which is where a logger without a sink must write.
  EXPECT_EXIT(
      {
        base::Logger log;
        log.Fatal("连接数据库失败", {base::Err(Error::New("boom"))});
      },
      ::testing::ExitedWithCode(1),
      "\"level\":\"fatal\".*\"msg\":\"连接数据库失败\",\"error\":\"boom\",\"stacktrace\"");
}

// Entries below the level are dropped; fatal is never below it (with the level
// at error, a fatal entry is still written before the exit).
TEST(Logger, LevelFilters) {
  struct Case {
    std::string setting;
    std::vector<std::string> written;
  };
  // An empty setting means info, and upper case is accepted. Each setting must let through exactly
  // the listed levels, in the order in which the loop logs them.
  const std::vector<Case> cases = {
      {"", {"info", "warn", "error"}},
      {"debug", {"debug", "info", "warn", "error"}},
      {"info", {"info", "warn", "error"}},
      {"WARN", {"warn", "error"}},
      {"error", {"error"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<qvtest::CaptureSink>();
    base::Logger log(sink);
    base::ConfigureLevel(log, c.setting);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    std::vector<std::string> levels;
    for (const auto& o : sink->All()) levels.emplace_back(o.at("level").as_string());
    EXPECT_EQ(levels, c.written) << "logging.level \"" << c.setting << "\"";
  }
  EXPECT_EXIT(
      {
        base::Logger log;
        log.SetLevel(base::Level::kError);
        log.Fatal("连接数据库失败");
      },
      ::testing::ExitedWithCode(1), "\"level\":\"fatal\"");
}

TEST(Logger, UnknownLevelWarnsOnceAndKeepsInfo) {
  // A level's own name can be an unknown setting: "fatal" is refused. So are the longer form
  // "warning" and a name with a space in front, which is not trimmed.
  for (const char* bad : {"verbose", "fatal", "warning", " info"}) {
    auto sink = std::make_shared<qvtest::CaptureSink>();
    base::Logger log(sink);
    base::ConfigureLevel(log, bad);
    log.Debug("d");
    log.Info("i");
    auto all = sink->All();
    // One entry is the complaint about the setting and the other is the info entry. The debug
    // entry is missing, which shows that the level stayed at info.
    ASSERT_EQ(all.size(), 2u) << bad;
    EXPECT_EQ(all[0].at("level").as_string(), "warn");
    EXPECT_EQ(all[0].at("msg").as_string(), "日志级别无效，使用 info");
    EXPECT_EQ(all[0].at("setting").as_string(), bad);
    EXPECT_EQ(all[1].at("msg").as_string(), "i");
  }
}

}  // namespace

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/offload.h"

namespace {

// The coroutine starts on the thread that calls io.run, waits while a pool thread does the work,
// and must then continue on its first thread and not on the pool's.
TEST(Offload, RunsOnThePoolAndResumesOnTheCaller) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  std::thread::id io_thread, work_thread, after;
  int result = 0;
  // The lambda captures the test's locals by reference. That holds because the test stays in this
  // scope until io.run has brought the coroutine to its end.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        result = co_await base::Offload(pool, [&] {
          work_thread = std::this_thread::get_id();
          return 42;
        });
        after = std::this_thread::get_id();
      },
      boost::asio::detached);
  // Runs the coroutine on this thread until no work is left. Only after it returns are the result
  // and the thread ids complete.
  io.run();
  pool.join();
  EXPECT_EQ(result, 42);
  EXPECT_NE(io_thread, work_thread);
  EXPECT_EQ(io_thread, after);
}

}  // namespace

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// Captures with destructors (a shared_ptr, a string) must be destroyed exactly
// once, also when the lambda is a temporary inside the co_await expression.
TEST(Offload, CapturesAreDestroyedOnceAndExceptionsArrive) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  // The use count serves as the probe: a copy that is never destroyed leaves it above 1 at the
  // end, and one destroyed twice takes away a count that it does not own.
  auto counter = std::make_shared<int>(7);
  std::string text = "a text long enough to live on the heap, not in the small buffer";
  int sum = 0;
  bool threw = false, ranVoid = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // g++ 12 destroys a temporary with a destructor inside a co_await
        // expression twice: lambdas with such captures are named first.
        for (int i = 0; i < 100; ++i) {
          // Both captures are read on the pool, so they must still be alive there. A hundred
          // rounds add up to a sum that is known beforehand.
          auto add = [counter, text] { return *counter + static_cast<int>(text.size() % 2); };
          sum += co_await base::Offload(pool, std::move(add));
        }
        // A function that returns nothing takes its own path through Offload, so its effect is
        // recorded in a flag.
        auto check = [counter, &ranVoid] { ranVoid = *counter == 7; };
        co_await base::Offload(pool, std::move(check));
        try {
          auto fail = [text]() -> int { throw std::runtime_error(text); };
          // An int has no room for an error, so the exception thrown on the pool is rethrown here,
          // at the co_await, with its text intact.
          co_await base::Offload(pool, std::move(fail));
        } catch (const std::runtime_error& e) {
          threw = std::string(e.what()) == text;
        }
      },
      boost::asio::detached);
  io.run();
  pool.join();
  EXPECT_EQ(sum, 100 * (7 + static_cast<int>(text.size() % 2)));
  EXPECT_TRUE(ranVoid);
  EXPECT_TRUE(threw);
  // The coroutine itself captures counter by reference and adds no count. What could remain are
  // copies held by the three lambdas or by the places they were moved to.
  EXPECT_EQ(counter.use_count(), 1) << "every copy of the capture was released";
}

// A Result needs no default constructor, and an exception thrown for a Result
// or a Status arrives as its error instead of being rethrown.
TEST(Offload, ResultsCarryExceptionsAsErrors) {
  // With no default constructor, this type fails to compile if Offload first makes an empty result
  // and assigns to it later.
  struct NoDefault {
    explicit NoDefault(int v) : v(v) {}
    int v;
  };
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  // The values are made inside the coroutine, so optionals hold them until then. One that is still
  // empty means its step was never reached, which is why the checks below test the optional before
  // looking inside.
  std::optional<base::Result<NoDefault>> value, failed;
  std::optional<base::Status> status, statusFailed;
  std::optional<base::Result<int>> unknown;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto v = co_await base::Offload(pool, [] { return base::Result<NoDefault>(NoDefault(3)); });
        value.emplace(std::move(v));
        auto f = co_await base::Offload(
            pool, []() -> base::Result<NoDefault> { throw std::runtime_error("no row"); });
        failed.emplace(std::move(f));
        auto s = co_await base::Offload(pool, [] { return base::Ok(); });
        status.emplace(std::move(s));
        auto sf = co_await base::Offload(pool, []() -> base::Status { throw std::logic_error("broken"); });
        statusFailed.emplace(std::move(sf));
        // An int is not a std::exception and has no what(), so the error carries a fixed text.
        auto u = co_await base::Offload(pool, []() -> base::Result<int> { throw 7; });
        unknown.emplace(std::move(u));
      },
      boost::asio::detached);
  io.run();
  pool.join();
  ASSERT_TRUE(value && value->ok());
  EXPECT_EQ((*value)->v, 3);
  ASSERT_TRUE(failed && !failed->ok());
  EXPECT_EQ(failed->error().text(), "no row");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ok());
  ASSERT_TRUE(statusFailed && !statusFailed->ok());
  EXPECT_EQ(statusFailed->error().text(), "broken");
  ASSERT_TRUE(unknown && !unknown->ok());
  EXPECT_EQ(unknown->error().text(), "unknown exception");
}

}  // namespace

namespace {

TEST(Time, AddDaysClampsHugeSpans) {
  const base::Time now = base::Time::Now();
  // Far more days than a time can hold must stop at the far end. A wrapped sum could land in the
  // past, so the result is compared with a date about a thousand years ahead, and below with one
  // as far back.
  EXPECT_GT(now.AddDays(INT64_MAX), now.AddDays(365 * 1000));
  EXPECT_LT(now.AddDays(INT64_MIN), now.AddDays(-365 * 1000));
}

}  // namespace

#include <thread>

namespace {

// Error lines from many threads at once: every line carries a named stack, and
// no thread waits forever on the shared symbolizer.
TEST(Logger, StackTracesFromManyThreads) {
  auto sink = std::make_shared<qvtest::CaptureSink>();
  base::Logger log(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a message of its own and logs it 20 times. That stays below the 100
      // entries per message after which sampling sets in, so all 320 lines are expected.
      for (int i = 0; i < 20; ++i) log.Error("thread " + std::to_string(t), {{"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  auto all = sink->All();
  ASSERT_EQ(all.size(), 16u * 20u);
  for (const auto& o : all) {
    const std::string st(o.at("stacktrace").as_string());
    // Frames are numbered from 0 in the form that Boost.Stacktrace prints. The test's name must
    // appear because the lambda's symbol contains that of the enclosing test body.
    EXPECT_TRUE(st.starts_with(" 0# ")) << st;
    EXPECT_NE(st.find("StackTracesFromManyThreads"), std::string::npos) << st;
  }
}

}  // namespace

namespace {

// A sink whose writes wait for the test: a line held there is on its way out.
class GatedSink : public base::LogSink {
 public:
  // Reports that a line has arrived and then holds it until the gate opens. The line is stored
  // only after that, so Count leaves out a line that is still held.
  void Write(std::string_view line) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // Waiting releases the mutex, so Open can take it and let this thread go on.
    cv_.wait(lock, [&] { return open_; });
    lines_.emplace_back(line);
  }
  // Returns at once if a line has already arrived. The flag is never reset, so this only waits for
  // the first line.
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // The gate stays open for good, and later writes pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags and the stored lines are guarded by mu_.
  bool entered_ = false, open_ = false;
  std::vector<std::string> lines_;
};

// The exit path flushes and then ends the process at once: Flush must not
// return while another thread still holds a line that it has begun.
TEST(Logger, FlushWaitsForLinesOnTheirWay) {
  auto sink = std::make_shared<GatedSink>();
  base::Logger log(sink);
  std::thread writer([&] { log.Error("SOCKS5 服务器错误", {base::Err(Error::New("boom"))}); });
  // The flusher may start only once the line is inside the sink. Otherwise Flush could run before
  // the writer has begun and rightly return at once, and the check below would fail.
  sink->WaitEntered();
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    log.Flush();
    flushed = true;
  });
  // Gives a Flush that doesn't wait the time to return and set the flag. A slow machine can hide
  // such a mistake here, but can't make a correct Flush fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(flushed.load()) << "Flush returned while a line was still being written";
  // Must come before the joins: the writer waits for the gate and Flush waits for the writer, so
  // neither thread would end.
  sink->Open();
  flusher.join();
  writer.join();
  EXPECT_TRUE(flushed.load());
  EXPECT_EQ(sink->Count(), 1u);
  // With nothing on its way, Flush does not wait.
  const auto t0 = std::chrono::steady_clock::now();
  log.Flush();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
