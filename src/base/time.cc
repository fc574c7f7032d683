/*
 * Converts points in time between seconds plus nanoseconds and text, and does the arithmetic on
 * them. FormatWith breaks the seconds down through ToLocal for the RFC 3339 and database forms;
 * ParseTime reads both back, with plain calendar arithmetic when the text names a zone and with
 * mktime when it does not. The arithmetic keeps the nanosecond part within 0 to 999999999,
 * borrowing from the seconds before the epoch, so comparing seconds first and nanoseconds second
 * orders times correctly.
 */
#include "base/time.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace base {
namespace {

struct Local {
  struct tm tm {};
  long offset = 0;  // seconds east of UTC
};

// The offset is the one in force at that moment, so summer and winter times of one zone can carry
// different offsets.
Local ToLocal(int64_t sec) {
  Local l;
  time_t tt = static_cast<time_t>(sec);
  localtime_r(&tt, &l.tm);
  l.offset = l.tm.tm_gmtoff;
  return l;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last. 1970-01-01 becomes y 1969, era 4, yoe
  // 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero; the shift by 399 rounds negative years down, so yoe stays
  // within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void AppendFraction(std::string& out, int32_t nsec) {
  // Without this return a zero fraction would be trimmed to a lone dot. 120000000 becomes
  // ".120000000", then ".12".
  if (nsec == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nsec);
  std::string_view f(buf);
  while (f.back() == '0') f.remove_suffix(1);
  out.append(f);
}

std::string FormatWith(const Time& t, char sep, bool zulu) {
  Local l;
  // The zero time is written as year 1 with offset 0, not shifted into the local zone, so
  // ParseTime gives back exactly kZeroUnix.
  if (t.IsZero()) {
    l.tm.tm_year = 1 - 1900;
    l.tm.tm_mon = 0;
    l.tm.tm_mday = 1;
  } else {
    l = ToLocal(t.unix_seconds());
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                l.tm.tm_mday, sep, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  std::string out(buf);
  AppendFraction(out, t.nanos());
  if (zulu && l.offset == 0) {
    out.push_back('Z');
  } else {
    long off = l.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first, since -1800 / 3600 is 0 and would lose it: -1800 prints as
    // "-00:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out.append(buf);
  }
  return out;
}

// Reads exactly n decimal digits at pos; on failure, which includes too short a text, `out` is
// left untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::FromUnixNanos(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // The remainder takes the sign of ns: -1 gives sec 0 and rem -1, turned into sec -1 and
  // 999999999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return Time(sec, static_cast<int32_t>(rem));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t n = d.count();
  int64_t sec = sec_ + n / 1000000000;
  int64_t ns = nsec_ + n % 1000000000;
  // The sum lies between -1 and 2 seconds, so one carry or borrow is enough: 0.9 s plus 0.2 s
  // carries to 1 s and 100000000 ns.
  if (ns >= 1000000000) {
    ns -= 1000000000;
    ++sec;
  } else if (ns < 0) {
    ns += 1000000000;
    --sec;
  }
  return Time(sec, static_cast<int32_t>(ns));
}

Time Time::AddDays(int64_t days) const {
  // Beyond ten thousand years either way the calendar arithmetic of struct tm
  // would overflow: such spans are clamped.
  constexpr int64_t kMaxDays = 3652425;
  days = std::clamp(days, -kMaxDays, kMaxDays);
  Local l = ToLocal(sec_);
  // mktime normalizes an out-of-range day: January 31 plus 1 is day 32, which becomes February 1.
  l.tm.tm_mday += static_cast<int>(days);
  l.tm.tm_isdst = -1;  // let the zone rules decide: the wall-clock time stays
  time_t tt = mktime(&l.tm);
  return Time(static_cast<int64_t>(tt), nsec_);
}

std::chrono::nanoseconds Time::Since(const Time& earlier) const {
  // The nanosecond difference may be negative and the sum still holds: 5.1 s since 3.9 s is 2 s -
  // 0.8 s = 1.2 s.
  return std::chrono::seconds(sec_ - earlier.sec_) + std::chrono::nanoseconds(nsec_ - earlier.nsec_);
}

std::string FormatRFC3339(const Time& t) {
  return FormatWith(t, 'T', true);
}

std::string FormatDB(const Time& t) {
  return FormatWith(t, ' ', false);
}

std::string FormatLocalStamp(const Time& t) {
  Local l = ToLocal(t.unix_seconds());
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
  return buf;
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Error::New("cannot parse time \"" + std::string(s) + "\""); };
  int y, mo, d, h, mi, se;
  // The length test must come before the direct indexing, which reaches up to s[16].
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are skipped, not rounded. ".5" reads as 5 and is scaled below to
      // 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  const int64_t civil = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  if (pos == s.size()) {
    // No zone: the wall-clock time is local.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    tm.tm_isdst = -1;
    return Time::FromUnix(static_cast<int64_t>(mktime(&tm)), nsec);
  }
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
    return Time::FromUnix(civil, nsec);
  }
  if (s[pos] != '+' && s[pos] != '-') return bad();
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int oh = 0, om = 0;
  if (!Digits(s, pos, 2, oh)) return bad();
  pos += 2;
  if (pos < s.size() && s[pos] == ':') ++pos;
  if (pos < s.size()) {
    if (!Digits(s, pos, 2, om)) return bad();
    pos += 2;
  }
  if (pos != s.size()) return bad();
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return Time::FromUnix(civil - sign * (oh * 3600 + om * 60), nsec);
}

}  // namespace base
