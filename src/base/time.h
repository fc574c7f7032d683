// Points in time with nanosecond precision, formatted in the service's local zone.
//
// `Time{}` is the zero time (0001-01-01T00:00:00Z), the value of a timestamp that
// was never set. All functions are thread-safe (they use the reentrant libc calls).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  static Time Now();
  static constexpr Time FromUnix(int64_t sec, int32_t nsec = 0) { return Time(sec, nsec); }
  static Time FromUnixNanos(int64_t ns);

  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  constexpr int64_t unix_seconds() const { return sec_; }
  constexpr int32_t nanos() const { return nsec_; }
  // Seconds since the Unix epoch as a floating-point number.
  double UnixFloat() const { return static_cast<double>(sec_) + static_cast<double>(nsec_) / 1e9; }

  Time Add(std::chrono::nanoseconds d) const;
  // The same wall-clock time `days` calendar days later in local time.
  Time AddDays(int64_t days) const;
  std::chrono::nanoseconds Since(const Time& earlier) const;

  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// RFC 3339 with the fraction of the second (up to nine digits, trailing zeros dropped,
// none when zero) and the local zone offset ("Z" for a zero offset).
std::string FormatRFC3339(const Time& t);
// "2006-01-02 15:04:05.999999999-07:00" in local time: the form stored in SQLite.
std::string FormatDB(const Time& t);
// Reads RFC 3339 and the database forms: 'T' or ' ' between date and time, an
// optional fraction, and "Z", "+hh", "+hhmm" or "+hh:mm" (absent: local time).
Result<Time> ParseTime(std::string_view text);
// Local "2006/01/02 15:04:05", the prefix of plain-text log lines.
std::string FormatLocalStamp(const Time& t);

}  // namespace base
