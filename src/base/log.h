// The service's structured logger: one JSON object per line.
//
// Keys in order: `level`, `ts` (Unix seconds, float), `caller` ("dir/file.cc:line"),
// `msg`, the entry's fields in the caller's order, then `stacktrace` for error and
// fatal entries. Within each second, of the entries that share level and message,
// the first 100 are written and then every 100th. Entries below the logger's
// level (info unless SetLevel chose another) are dropped before anything is
// formatted; fatal entries are always written. Fatal writes, flushes and ends
// the process with status 1. A Logger is safe to use from any number of threads.
//
// An error line takes a while to build (its stack trace is symbolized, seconds for
// the first one of a process), so a line may still be on its way when the process
// decides to end. Flush therefore waits for the lines that other threads are
// building (up to kFlushWait) before it flushes the sink: the last lines before
// an exit are the ones that explain it.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

// One typed value of a log entry.
class Field {
 public:
  Field(std::string_view key, std::string_view v) : key_(key), value_(std::string(v)) {}
  Field(std::string_view key, const char* v) : key_(key), value_(std::string(v)) {}
  Field(std::string_view key, const std::string& v) : key_(key), value_(v) {}
  Field(std::string_view key, std::string&& v) : key_(key), value_(std::move(v)) {}
  Field(std::string_view key, bool v) : key_(key), value_(v) {}
  Field(std::string_view key, double v) : key_(key), value_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view key, T v)
      : key_(key), value_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view key, T v)
      : key_(key), value_(static_cast<uint64_t>(v)) {}
  Field(std::string_view key, const base::Error& e) : key_(key), value_(e.text()) {}

  // A value that is already encoded JSON (an object or an array).
  static Field Json(std::string_view key, std::string json) {
    Field f(key, std::move(json));
    f.raw_ = true;
    return f;
  }

  void AppendTo(std::string& out) const;

 private:
  std::string_view key_;
  std::variant<std::string, int64_t, uint64_t, double, bool> value_;
  bool raw_ = false;
};

// The `error` field of an entry.
inline Field Err(const base::Error& e) {
  return Field("error", e);
}

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

// The level a `logging.level` text names: "debug", "info", "warn" or "error" in
// any letter case; nullopt for anything else ("fatal" included: fatal entries
// cannot be turned off, so it is no level to choose).
std::optional<Level> ParseLevel(std::string_view text);

// Where finished lines go. Write receives one whole line with its newline.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Flush() {}
};

std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogSink> sink = StderrSink());

  using Fields = std::initializer_list<Field>;
  using Loc = std::source_location;

  void Debug(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Log(Level::kDebug, msg, fields, loc);
  }
  void Info(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Log(Level::kInfo, msg, fields, loc);
  }
  void Warn(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Log(Level::kWarn, msg, fields, loc);
  }
  void Error(std::string_view msg, Fields fields = {}, Loc loc = Loc::current()) {
    Log(Level::kError, msg, fields, loc);
  }
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {}, Loc loc = Loc::current());

  void Log(Level level, std::string_view msg, Fields fields, Loc loc);
  // Blocks until no line is being built (at most kFlushWait), then flushes the sink.
  void Flush();

  static constexpr std::chrono::seconds kFlushWait{10};
  // The lowest level written from now on (kFatal and above are always written).
  void SetLevel(Level level) { min_.store(level, std::memory_order_relaxed); }
  Level level() const { return min_.load(std::memory_order_relaxed); }
  // False when an entry of that level would be dropped: lets a caller skip
  // building fields of a debug entry.
  bool Enabled(Level l) const { return l >= Level::kFatal || l >= level(); }

 private:
  bool Sampled(Level level, std::string_view msg, int64_t second);

  std::shared_ptr<LogSink> sink_;
  std::mutex busyMu_;  // guards busy_
  std::condition_variable idle_;
  int64_t busy_ = 0;  // lines between their admission and their write to the sink
  std::atomic<Level> min_{Level::kInfo};
  std::mutex mu_;  // guards counts_
  struct Count {
    int64_t second = 0;
    uint64_t n = 0;
  };
  // Ordered by level and message; looked up by a message's view, so that an
  // entry that is only counted allocates nothing.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const std::pair<Level, A>& a, const std::pair<Level, B>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  std::map<std::pair<Level, std::string>, Count, KeyLess> counts_;
};

// Sets the level that a `logging.level` setting names; an empty setting is info.
// An unknown text sets info and logs one warning with it in the field `setting`.
void ConfigureLevel(Logger& logger, std::string_view setting);

// "2006/01/02 15:04:05 text" on standard error: the plain logger used before the
// structured one exists.
void PlainLog(std::string_view text);

// The current call stack as text, one frame a line.
std::string StackTrace();

}  // namespace base
