/*
 * Gives the plain request and response structs their behaviour: lookups in pair lists, ready-made
 * answers, and the decoding and date conversions around them. Header, query and path-parameter
 * lookups share one linear search that returns views into the struct's own strings, so a result
 * lives only as long as the unchanged Request or Response behind it. Parsers report bad input as
 * nullopt or, for a query, by leaving out the bad pair.
 */
#include "http/message.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/json.h"

namespace http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the first match, so with duplicates the earliest pair wins. `fold` turns on
// case-insensitive comparison, which header names need and query or path parameters do not.
std::optional<std::string_view> FindPair(const Pairs& pairs, std::string_view name, bool fold) {
  for (const auto& [k, v] : pairs) {
    if (fold ? EqualFold(k, name) : k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response Object(int status, std::string_view key, std::string_view text) {
  base::JsonWriter w;
  w.BeginObject().Key(key).String(text).EndObject();
  return Json(status, w.Take());
}

}  // namespace

std::optional<std::string_view> Request::Query(std::string_view key) const {
  return FindPair(query, key, false);
}

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return FindPair(headers, name, true);
}

// A parameter that is missing and one that matched as empty look the same to the caller.
std::string_view Request::Param(std::string_view name) const {
  return FindPair(params, name, false).value_or(std::string_view());
}

std::string_view Request::RemoteIP() const {
  std::string_view r = remote;
  // The last colon starts the port, because an IPv6 address has colons of its own: "[::1]:80" is
  // cut to "[::1]", and stripping the brackets gives "::1".
  size_t colon = r.rfind(':');
  if (colon == std::string_view::npos) return r;
  r = r.substr(0, colon);
  if (r.size() >= 2 && r.front() == '[' && r.back() == ']') r = r.substr(1, r.size() - 2);
  return r;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

uint64_t FileBody::size() const {
  uint64_t n = 0;
  for (const auto& p : parts) n += p.text.size() + p.length;
  return n;
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  // The content_type field hides a Content-Type entry in `headers`; such an entry is found only
  // while the field is empty.
  if (EqualFold(name, "Content-Type") && !content_type.empty()) return std::string_view(content_type);
  return FindPair(headers, name, true);
}

Response Json(int status, std::string json) {
  Response r;
  r.status = status;
  r.content_type = std::string(kJsonType);
  r.body = std::move(json);
  return r;
}

Response ErrorJson(int status, std::string_view text) {
  return Object(status, "error", text);
}

Response Message(int status, std::string_view text) {
  return Object(status, "message", text);
}

Response Text(int status, std::string text, std::string content_type) {
  Response r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(text);
  return r;
}

Response NotFound() {
  return Text(404, "404 page not found", "text/plain");
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read: for "%41" at i = 0, 2 < 3 passes and 4 * 16 +
      // 1 gives 65, 'A', while "%4" is refused here.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HttpDate(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // The names come from fixed English tables, so the locale has no effect. tm_year counts from
  // 1900; 0 seconds gives "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  std::string s(text);
  // The service never changes its locale, so strptime reads the English names.
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                   "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    struct tm tm;
    // Cleared for each format, so fields set by a failed attempt cannot leak into the next one.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(s.c_str(), f, &tm);
    // The whole text has to be consumed, so trailing characters make a form fail. timegm reads the
    // fields as UTC, where mktime would apply the local time zone.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

Pairs ParseQuery(std::string_view raw) {
  Pairs out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Decoding follows the splitting, so an escaped %26 or %3D stays inside its key or value.
    // "a=1&&b&c=x=y" gives {a, 1}, {b, ""} and {c, "x=y"}, since only the first '=' separates.
    auto key = PercentDecode(pair.substr(0, eq), true);
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace http
