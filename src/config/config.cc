#include "config/config.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace config {
namespace {

// ---------------------------------------------------------------------------
// The settings as read from the file: a tree of resolved YAML values whose
// mapping keys are lower-cased.

struct Entry;

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Map, Seq };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<Entry> map;  // sorted by key once read
  std::vector<Value> seq;

  static Value Text(std::string v) {
    Value x;
    x.kind = Kind::String;
    x.s = std::move(v);
    return x;
  }
  static Value Integer(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
  }
  static Value Boolean(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static Value Mapping() {
    Value x;
    x.kind = Kind::Map;
    return x;
  }
};

struct Entry {
  std::string key;
  Value value;
};

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "a boolean";
    case Value::Kind::Int:
    case Value::Kind::Uint:
      return "an integer";
    case Value::Kind::Float:
      return "a float";
    case Value::Kind::String:
      return "a text";
    case Value::Kind::Map:
      return "a mapping";
    case Value::Kind::Seq:
      return "a sequence";
  }
  return "?";
}

std::string ErrnoText(int err) {
  return std::system_category().message(err);
}

// ---------------------------------------------------------------------------
// Lower-casing of keys (full Unicode where the C.UTF-8 locale is available).

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = Utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp = len == 4 ? (c & 0x07) : len == 3 ? (c & 0x0F) : (c & 0x1F);
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid || loc == static_cast<locale_t>(0)) {
      out += s[i];
      ++i;
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Scalar resolution (YAML 1.2 core schema).

// An integer as text: an optional sign, then decimal digits or 0x / 0o / 0b
// followed by digits of that base.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]+(\.[0-9]*)? | \.[0-9]+, then ([eE][-+]?[0-9]+)?
  size_t p = 0;
  size_t int_digits = 0;
  while (p < body.size() && IsDigit(body[p])) ++p, ++int_digits;
  size_t frac_digits = 0;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && IsDigit(body[p])) ++p, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    size_t exp_digits = 0;
    while (p < body.size() && IsDigit(body[p])) ++p, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (p != body.size()) return std::nullopt;
  // strtod_l in the C locale: the decimal point is always '.', overflow gives infinity.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string text(body);
  double v = strtod_l(text.c_str(), nullptr, c_locale);
  return neg ? -v : v;
}

bool IsNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The value a plain (unquoted, untagged) scalar stands for.
Value ResolvePlain(const std::string& s) {
  Value v;
  if (IsNullWord(s)) return v;
  if (auto b = BoolWord(s)) return Value::Boolean(*b);
  if (auto i = ParseInt(s)) return Value::Integer(*i);
  if (auto u = ParseUint(s)) {
    v.kind = Value::Kind::Uint;
    v.u = *u;
    return v;
  }
  if (auto f = ParseFloat(s)) {
    v.kind = Value::Kind::Float;
    v.f = *f;
    return v;
  }
  return Value::Text(s);
}

// ---------------------------------------------------------------------------
// Reading the YAML document into a Value tree.

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

base::Result<Value> FromYaml(const YAML::Node& n, const std::string& where) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar: {
      const std::string& tag = n.Tag();
      const std::string& text = n.Scalar();
      if (tag == "!") return Value::Text(text);  // quoted or block scalar
      if (tag.starts_with(kTagPrefix)) {
        std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
        if (t == "str") return Value::Text(text);
        Value v = ResolvePlain(text);
        bool fits =
            (t == "null" && v.kind == Value::Kind::Null) || (t == "bool" && v.kind == Value::Kind::Bool) ||
            (t == "int" && (v.kind == Value::Kind::Int || v.kind == Value::Kind::Uint)) ||
            (t == "float" &&
             (v.kind == Value::Kind::Float || v.kind == Value::Kind::Int || v.kind == Value::Kind::Uint));
        if (t == "float" && fits && v.kind != Value::Kind::Float) {
          v.f = v.kind == Value::Kind::Int ? static_cast<double>(v.i) : static_cast<double>(v.u);
          v.kind = Value::Kind::Float;
        }
        if (t != "null" && t != "bool" && t != "int" && t != "float") return v;  // other tags: as plain
        if (!fits)
          return base::Error::New("cannot decode !!" + std::string(t) + " `" + text + "` at " + where);
        return v;
      }
      return ResolvePlain(text);
    }
    case YAML::NodeType::Sequence: {
      Value v;
      v.kind = Value::Kind::Seq;
      size_t idx = 0;
      for (const auto& item : n) {
        auto child = FromYaml(item, where + "[" + std::to_string(idx++) + "]");
        if (!child.ok()) return child.error();
        v.seq.push_back(std::move(*child));
      }
      return v;
    }
    case YAML::NodeType::Map: {
      Value v = Value::Mapping();
      for (const auto& kv : n) {
        if (!kv.first.IsScalar() && !kv.first.IsNull()) {
          return base::Error::New("a mapping key that is not a scalar at " + where);
        }
        std::string key = Lower(kv.first.IsScalar() ? kv.first.Scalar() : std::string());
        auto child = FromYaml(kv.second, where.empty() ? key : where + "." + key);
        if (!child.ok()) return child.error();
        auto same = std::find_if(v.map.begin(), v.map.end(), [&](const Entry& e) { return e.key == key; });
        if (same != v.map.end()) {
          same->value = std::move(*child);  // the later of two keys that differ only in case wins
        } else {
          v.map.push_back(Entry{std::move(key), std::move(*child)});
        }
      }
      std::stable_sort(v.map.begin(), v.map.end(),
                       [](const Entry& a, const Entry& b) { return a.key < b.key; });
      return v;
    }
  }
  return Value{};
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("open " + path + ": " + ErrnoText(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error::New("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The top-level mapping of the file, or an error for unreadable or invalid YAML.
base::Result<Value> ReadSettings(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  YAML::Node doc;
  try {
    doc = YAML::Load(*data);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Error::New("yaml: " + e.msg);
    return base::Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                            std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (doc.IsNull()) return Value::Mapping();  // empty file: every key absent
  if (!doc.IsMap()) return base::Error::New("the document is not a mapping");
  try {
    return FromYaml(doc, "");
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

// ---------------------------------------------------------------------------
// Decoding the tree into Config with the lenient conversions.

const Value* Find(const std::vector<Entry>& m, std::string_view key) {
  for (const Entry& e : m) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

class Decoder {
 public:
  // The section's mapping, or nullptr when absent; sets the error for a non-mapping.
  const std::vector<Entry>* Section(const Value& root, const char* name) {
    const Value* v = Find(root.map, name);
    if (v == nullptr || v->kind == Value::Kind::Null) return nullptr;
    if (v->kind != Value::Kind::Map) {
      Fail("'" + std::string(name) + "' expected a mapping, got " + KindName(v->kind));
      return nullptr;
    }
    return &v->map;
  }

  void Text(const std::vector<Entry>* sec, const char* section, const char* key, std::string& out,
            const char* def = "") {
    const Value* v = Get(sec, key);
    if (v == nullptr) {
      out = def;
      return;
    }
    switch (v->kind) {
      case Value::Kind::String:
        out = v->s;
        return;
      case Value::Kind::Bool:
        out = v->b ? "1" : "0";
        return;
      case Value::Kind::Int:
        out = std::to_string(v->i);
        return;
      case Value::Kind::Uint:
        out = std::to_string(v->u);
        return;
      case Value::Kind::Float:
        out = FloatText(v->f);
        return;
      default:
        Fail(Name(section, key) + " expected a text, got " + KindName(v->kind));
    }
  }

  void Int(const std::vector<Entry>* sec, const char* section, const char* key, int64_t& out,
           int64_t def = 0) {
    const Value* v = Get(sec, key);
    if (v == nullptr) {
      out = def;
      return;
    }
    switch (v->kind) {
      case Value::Kind::Int:
        out = v->i;
        return;
      case Value::Kind::Bool:
        out = v->b ? 1 : 0;
        return;
      case Value::Kind::Uint:
        Fail(Name(section, key) + " integer " + std::to_string(v->u) + " overflows a 64-bit signed integer");
        return;
      case Value::Kind::Float:
        // Truncated toward zero, as a float converts to an integer.
        if (!std::isfinite(v->f) || v->f >= 9223372036854775808.0 || v->f < -9223372036854775808.0) {
          Fail(Name(section, key) + " float " + FloatText(v->f) + " overflows a 64-bit signed integer");
          return;
        }
        out = static_cast<int64_t>(v->f);
        return;
      case Value::Kind::String: {
        if (v->s.empty()) {
          out = 0;
          return;
        }
        if (auto i = ParseInt(v->s)) {
          out = *i;
          return;
        }
        Fail("cannot parse " + Name(section, key) + " as an integer: \"" + v->s + "\"");
        return;
      }
      default:
        Fail(Name(section, key) + " expected an integer, got " + KindName(v->kind));
    }
  }

  void Bool(const std::vector<Entry>* sec, const char* section, const char* key, bool& out,
            bool def = false) {
    const Value* v = Get(sec, key);
    if (v == nullptr) {
      out = def;
      return;
    }
    switch (v->kind) {
      case Value::Kind::Bool:
        out = v->b;
        return;
      case Value::Kind::Int:
        out = v->i != 0;
        return;
      case Value::Kind::Uint:
        out = v->u != 0;
        return;
      case Value::Kind::Float:
        out = v->f != 0;
        return;
      case Value::Kind::String: {
        static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
        static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
        if (std::find(std::begin(kTrue), std::end(kTrue), v->s) != std::end(kTrue)) {
          out = true;
          return;
        }
        if (std::find(std::begin(kFalse), std::end(kFalse), v->s) != std::end(kFalse)) {
          out = false;
          return;
        }
        Fail("cannot parse " + Name(section, key) + " as a boolean: \"" + v->s + "\"");
        return;
      }
      default:
        Fail(Name(section, key) + " expected a boolean, got " + KindName(v->kind));
    }
  }

  const std::optional<base::Error>& error() const { return error_; }

  static std::string FloatText(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }

 private:
  static const Value* Get(const std::vector<Entry>* sec, const char* key) {
    if (sec == nullptr) return nullptr;
    const Value* v = Find(*sec, key);
    if (v == nullptr || v->kind == Value::Kind::Null) return nullptr;
    return v;
  }
  static std::string Name(const char* section, const char* key) {
    return "'" + std::string(section) + "." + key + "'";
  }
  void Fail(std::string text) {
    if (!error_) error_ = base::Error::New(std::move(text));
  }

  std::optional<base::Error> error_;
};

base::Result<Config> Decode(const Value& root) {
  Decoder d;
  Config c;
  const auto* server = d.Section(root, "server");
  d.Text(server, "server", "host", c.Server.Host, "0.0.0.0");
  d.Int(server, "server", "port", c.Server.Port, 8080);
  d.Text(server, "server", "mode", c.Server.Mode, "release");

  const auto* socks = d.Section(root, "socks5");
  d.Text(socks, "socks5", "host", c.SOCKS5.Host);
  d.Int(socks, "socks5", "port", c.SOCKS5.Port);
  d.Int(socks, "socks5", "max_connections", c.SOCKS5.MaxConnections);
  d.Int(socks, "socks5", "timeout", c.SOCKS5.Timeout);

  const auto* db = d.Section(root, "database");
  d.Text(db, "database", "type", c.Database.Type, "sqlite");
  d.Text(db, "database", "host", c.Database.Host);
  d.Int(db, "database", "port", c.Database.Port);
  d.Text(db, "database", "user", c.Database.User);
  d.Text(db, "database", "password", c.Database.Password);
  d.Text(db, "database", "database", c.Database.Database);
  d.Text(db, "database", "sslmode", c.Database.SSLMode);
  d.Text(db, "database", "path", c.Database.Path, "data/proxy.db");

  const auto* redis = d.Section(root, "redis");
  d.Bool(redis, "redis", "enabled", c.Redis.Enabled, false);
  d.Text(redis, "redis", "host", c.Redis.Host);
  d.Int(redis, "redis", "port", c.Redis.Port);
  d.Text(redis, "redis", "password", c.Redis.Password);
  d.Int(redis, "redis", "db", c.Redis.DB);

  const auto* sched = d.Section(root, "scheduler");
  d.Text(sched, "scheduler", "strategy", c.Scheduler.Strategy);
  d.Int(sched, "scheduler", "health_check_interval", c.Scheduler.HealthCheckInterval);
  d.Int(sched, "scheduler", "unlock_check_interval", c.Scheduler.UnlockCheckInterval);
  d.Int(sched, "scheduler", "node_timeout", c.Scheduler.NodeTimeout);

  const auto* logging = d.Section(root, "logging");
  d.Text(logging, "logging", "level", c.Logging.Level);
  d.Text(logging, "logging", "output", c.Logging.Output);
  d.Text(logging, "logging", "file", c.Logging.File);

  const auto* install = d.Section(root, "install");
  d.Bool(install, "install", "installed", c.Install.Installed, false);

  if (d.error()) return *d.error();
  return c;
}

// ---------------------------------------------------------------------------
// The seven sections as Value trees, fields in their declared order.

class SectionBuilder {
 public:
  SectionBuilder& Text(const char* key, const std::string& v) { return Add(key, Value::Text(v)); }
  SectionBuilder& Int(const char* key, int64_t v) { return Add(key, Value::Integer(v)); }
  SectionBuilder& Bool(const char* key, bool v) { return Add(key, Value::Boolean(v)); }
  Entry Done(const char* name) { return Entry{name, std::move(v_)}; }

 private:
  SectionBuilder& Add(const char* key, Value v) {
    v_.map.push_back(Entry{key, std::move(v)});
    return *this;
  }
  Value v_ = Value::Mapping();
};

std::vector<Entry> Sections(const Config& c) {
  std::vector<Entry> out;
  out.push_back(SectionBuilder()
                    .Text("host", c.Server.Host)
                    .Int("port", c.Server.Port)
                    .Text("mode", c.Server.Mode)
                    .Done("server"));
  out.push_back(SectionBuilder()
                    .Text("host", c.SOCKS5.Host)
                    .Int("port", c.SOCKS5.Port)
                    .Int("max_connections", c.SOCKS5.MaxConnections)
                    .Int("timeout", c.SOCKS5.Timeout)
                    .Done("socks5"));
  out.push_back(SectionBuilder()
                    .Text("type", c.Database.Type)
                    .Text("host", c.Database.Host)
                    .Int("port", c.Database.Port)
                    .Text("user", c.Database.User)
                    .Text("password", c.Database.Password)
                    .Text("database", c.Database.Database)
                    .Text("sslmode", c.Database.SSLMode)
                    .Text("path", c.Database.Path)
                    .Done("database"));
  out.push_back(SectionBuilder()
                    .Bool("enabled", c.Redis.Enabled)
                    .Text("host", c.Redis.Host)
                    .Int("port", c.Redis.Port)
                    .Text("password", c.Redis.Password)
                    .Int("db", c.Redis.DB)
                    .Done("redis"));
  out.push_back(SectionBuilder()
                    .Text("strategy", c.Scheduler.Strategy)
                    .Int("health_check_interval", c.Scheduler.HealthCheckInterval)
                    .Int("unlock_check_interval", c.Scheduler.UnlockCheckInterval)
                    .Int("node_timeout", c.Scheduler.NodeTimeout)
                    .Done("scheduler"));
  out.push_back(SectionBuilder()
                    .Text("level", c.Logging.Level)
                    .Text("output", c.Logging.Output)
                    .Text("file", c.Logging.File)
                    .Done("logging"));
  out.push_back(SectionBuilder().Bool("installed", c.Install.Installed).Done("install"));
  return out;
}

// ---------------------------------------------------------------------------
// Writing YAML: block style, four-space indentation.

// YAML 1.1 words that some readers still take for booleans.
bool IsOldBoolWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (ResolvePlain(std::string(s)).kind != Value::Kind::String) return true;
  if (IsOldBoolWord(s)) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.starts_with("...")) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  // Looks like a date: some readers take it for a timestamp.
  if (s.size() >= 5 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) && s[4] == '-')
    return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    std::string_view rest = s.substr(i);
    if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
        rest.starts_with("\xE2\x80\xA9") || rest.starts_with("\xEF\xBB\xBF")) {
      return true;
    }
  }
  return false;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::string_view rest = s.substr(i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (rest.starts_with("\xC2\x85")) {
      out += "\\N";
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\L";
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\P";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    AppendDoubleQuoted(out, s);
  } else {
    out += s;
  }
}

std::string FloatYaml(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void AppendScalar(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::Bool:
      out += v.b ? "true" : "false";
      break;
    case Value::Kind::Int:
      out += std::to_string(v.i);
      break;
    case Value::Kind::Uint:
      out += std::to_string(v.u);
      break;
    case Value::Kind::Float:
      out += FloatYaml(v.f);
      break;
    case Value::Kind::String:
      AppendText(out, v.s);
      break;
    default:
      break;
  }
}

void EmitEntry(std::string& out, const Entry& e, size_t indent, bool indent_first);
void EmitSeqItem(std::string& out, const Value& v, size_t indent);

// What follows "key:" (or "-"): a scalar on the same line, or a block below at `child_indent`.
void EmitNested(std::string& out, const Value& v, size_t child_indent) {
  if (v.kind == Value::Kind::Map && !v.map.empty()) {
    out += '\n';
    for (const Entry& e : v.map) EmitEntry(out, e, child_indent, true);
  } else if (v.kind == Value::Kind::Seq && !v.seq.empty()) {
    out += '\n';
    for (const Value& item : v.seq) {
      out.append(child_indent, ' ');
      out += '-';
      EmitSeqItem(out, item, child_indent);
    }
  } else if (v.kind == Value::Kind::Map) {
    out += " {}\n";
  } else if (v.kind == Value::Kind::Seq) {
    out += " []\n";
  } else {
    out += ' ';
    AppendScalar(out, v);
    out += '\n';
  }
}

void EmitEntry(std::string& out, const Entry& e, size_t indent, bool indent_first) {
  if (indent_first) out.append(indent, ' ');
  AppendText(out, e.key);
  out += ':';
  EmitNested(out, e.value, indent + 4);
}

// One item of a block sequence, its "-" already written at column `indent`.
void EmitSeqItem(std::string& out, const Value& v, size_t indent) {
  if (v.kind == Value::Kind::Map && !v.map.empty()) {
    out += ' ';
    for (size_t k = 0; k < v.map.size(); ++k) EmitEntry(out, v.map[k], indent + 2, k != 0);
  } else if (v.kind == Value::Kind::Seq && !v.seq.empty()) {
    for (size_t k = 0; k < v.seq.size(); ++k) {
      if (k == 0) {
        out += ' ';
      } else {
        out.append(indent + 2, ' ');
      }
      out += '-';
      EmitSeqItem(out, v.seq[k], indent + 2);
    }
  } else {
    EmitNested(out, v, indent + 2);
  }
}

std::string Render(const std::vector<Entry>& root) {
  std::string out;
  for (const Entry& e : root) EmitEntry(out, e, 0, true);
  return out;
}

base::Status WriteInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New("open " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::Error::New("write " + path + ": " + ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::New("sync " + path + ": " + ErrnoText(err));
  }
  if (::close(fd) != 0) return base::Error::New("close " + path + ": " + ErrnoText(errno));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// The process-wide loader: what Load read, which Save starts from.

struct Loader {
  std::mutex mu;
  std::vector<Entry> settings;  // top-level entries, sorted by key
};

Loader& TheLoader() {
  static Loader* loader = new Loader();  // never destroyed: usable until the process ends
  return *loader;
}

bool IsSection(std::string_view key) {
  static constexpr std::string_view kSections[] = {"database",  "install", "logging", "redis",
                                                   "scheduler", "server",  "socks5"};
  return std::find(std::begin(kSections), std::end(kSections), key) != std::end(kSections);
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto settings = ReadSettings(path);
  if (!settings.ok()) return base::Error::Wrap("读取配置文件失败", settings.error());
  {
    Loader& l = TheLoader();
    std::lock_guard lock(l.mu);
    l.settings = settings->map;
  }
  auto cfg = Decode(*settings);
  if (!cfg.ok()) return base::Error::Wrap("解析配置失败", cfg.error());
  return cfg;
}

base::Status Save(const std::string& path, const Config& cfg) {
  Loader& l = TheLoader();
  std::lock_guard lock(l.mu);
  std::vector<Entry> next;
  for (const Entry& e : l.settings) {
    if (!IsSection(e.key)) next.push_back(e);
  }
  for (Entry& e : Sections(cfg)) next.push_back(std::move(e));
  std::stable_sort(next.begin(), next.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  l.settings = next;
  base::Status st = WriteInPlace(path, Render(l.settings));
  if (!st.ok()) return base::Error::Wrap("写入配置文件失败", st.error());
  return base::Ok();
}

namespace {

// A keyword/value connection-string value: in single quotes, with `'` and `\` escaped.
void AppendConnValue(std::string& out, std::string_view v) {
  out += '\'';
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

std::string DSN(const DatabaseConfig& db) {
  if (db.Type == "sqlite") return db.Path;
  std::string out;
  out += "host=";
  AppendConnValue(out, db.Host);
  out += " port=";
  AppendConnValue(out, std::to_string(db.Port));
  out += " user=";
  AppendConnValue(out, db.User);
  out += " password=";
  AppendConnValue(out, db.Password);
  out += " dbname=";
  AppendConnValue(out, db.Database);
  out += " sslmode=";
  AppendConnValue(out, db.SSLMode);
  return out;
}

}  // namespace config
