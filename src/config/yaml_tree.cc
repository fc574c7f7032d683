/*
 * Parses YAML text with yaml-cpp and rebuilds it as a tree of Value objects that no longer depends
 * on the library. ParseDocument loads the text, checks the top level and hands it to FromYaml,
 * which recurses through FromSequence and FromMapping down to the scalars. Scalars get their kind
 * from their tag or, when plain, from their spelling in ResolvePlain. Mapping keys pass through
 * LowerKey before they are stored, and a dotted path travels along to tell error texts where they
 * are. Library exceptions are turned into error results at the top.
 */
#include "config/internal/yaml_tree.h"

#include <locale.h>
#include <wctype.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "base/coding.h"

namespace config::internal {

Value Value::Text(std::string v) {
  Value x;
  x.kind = Kind::String;
  x.s = std::move(v);
  return x;
}

Value Value::Integer(int64_t v) {
  Value x;
  x.kind = Kind::Int;
  x.i = v;
  return x;
}

Value Value::Boolean(bool v) {
  Value x;
  x.kind = Kind::Bool;
  x.b = v;
  return x;
}

Value Value::Mapping() {
  Value x;
  x.kind = Kind::Map;
  return x;
}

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

// Compares keys exactly and scans from the front, so it works on unsorted entries too. Keys read
// from a document are lower-cased, so a caller must pass `key` in lower case to find them.
const Value* Find(const std::vector<Entry>& map, std::string_view key) {
  for (const Entry& e : map) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Lower-casing of keys.

namespace {

locale_t Utf8Locale() {
  // Created once, on first use, and kept for the life of the process. It stays null when the
  // system lacks the locale, which LowerKey tests for.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string LowerKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = Utf8Locale();
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t len = base::DecodeUtf8(s, i, &cp);
    if (len == 1) {
      out += base::AsciiLower(s[i]);
    } else if (len == 0 || loc == static_cast<locale_t>(0)) {
      out.append(s.substr(i, len == 0 ? 1 : len));  // not UTF-8, or no locale to ask: as it stands
    } else {
      // The lower-case character may take a different number of bytes than the original, so the
      // output is built separately instead of being changed in place.
      base::AppendUtf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
    }
    i += len == 0 ? 1 : len;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Scalar resolution (YAML 1.2 core schema).

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal only, with an optional plus. ResolvePlain calls it after ParseInt has failed, so it
// catches 9223372036854775808 up to 18446744073709551615; larger numbers fail here and become
// floats.
std::optional<uint64_t> ParseUint(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Whether `body` (without its sign) is [0-9]+(\.[0-9]*)? | \.[0-9]+, then ([eE][-+]?[0-9]+)?
bool IsDecimalFloat(std::string_view body) {
  size_t p = 0;
  const auto digits = [&] {
    size_t n = 0;
    while (p < body.size() && IsDigit(body[p])) ++p, ++n;
    return n;
  };
  size_t mantissa = digits();
  if (p < body.size() && body[p] == '.') {
    ++p;
    mantissa += digits();
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, a lone "." does
  // not and ends up as a text.
  if (mantissa == 0) return false;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole scalar a text.
    if (digits() == 0) return false;
  }
  return p == body.size();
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
  // Tests `s` and not `body`, so a signed form such as "-.nan" is no float, while "-.inf" is one.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (!IsDecimalFloat(body)) return std::nullopt;
  // strtod_l in the C locale: the decimal point is always '.', overflow gives infinity.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  // strtod_l needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string text(body);
  const double v = strtod_l(text.c_str(), nullptr, c_locale);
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

}  // namespace

// Reads the sign, then the base prefix, then the digits as an unsigned magnitude, and applies the
// sign last. "-0x10" gives -16. A leading zero alone does not mean octal: "010" is 10.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // With more than two characters required, a bare "0x" keeps base 10 and then fails at the "x".
  if (s.size() > 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  // Refuses a second sign, as in "--5" or "0x-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    // The negative range reaches one further than the positive. The magnitude 2^63 is returned as
    // the minimum directly, because it does not fit an int64_t that could then be negated.
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// The order of the tests matters: integers come before floats because "12" also has the form of a
// decimal float. Whatever matches no form is a text.
Value ResolvePlain(std::string_view s) {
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
  return Value::Text(std::string(s));
}

// ---------------------------------------------------------------------------
// Reading the YAML document into a Value tree.

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// A scalar under a standard tag (`tag` without its prefix).
base::Result<Value> FromTagged(std::string_view tag, const std::string& text, const std::string& where) {
  if (tag == "str") return Value::Text(text);
  Value v = ResolvePlain(text);
  const bool integral = v.kind == Value::Kind::Int || v.kind == Value::Kind::Uint;
  bool fits = false;
  if (tag == "null") {
    fits = v.kind == Value::Kind::Null;
  } else if (tag == "bool") {
    fits = v.kind == Value::Kind::Bool;
  } else if (tag == "int") {
    fits = integral;
  } else if (tag == "float") {
    fits = integral || v.kind == Value::Kind::Float;
  } else {
    return v;  // other tags: as plain
  }
  if (!fits) return base::Error::New("cannot decode !!" + std::string(tag) + " `" + text + "` at " + where);
  // An integer is accepted under !!float and converted, so "!!float 3" becomes the float 3.0.
  if (tag == "float" && integral) {
    v.f = v.kind == Value::Kind::Int ? static_cast<double>(v.i) : static_cast<double>(v.u);
    v.kind = Value::Kind::Float;
  }
  return v;
}

base::Result<Value> FromScalar(const YAML::Node& n, const std::string& where) {
  const std::string& tag = n.Tag();
  const std::string& text = n.Scalar();
  if (tag == "!") return Value::Text(text);  // quoted or block scalar
  if (tag.starts_with(kTagPrefix))
    return FromTagged(std::string_view(tag).substr(kTagPrefix.size()), text, where);
  return ResolvePlain(text);
}

// Declared ahead because sequences and mappings call it for their children, and it calls them in
// turn.
base::Result<Value> FromYaml(const YAML::Node& n, const std::string& where);

base::Result<Value> FromSequence(const YAML::Node& n, const std::string& where) {
  Value v;
  v.kind = Value::Kind::Seq;
  size_t idx = 0;
  for (const auto& item : n) {
    // The index extends the path, giving for example "servers[0].port" for a key inside the first
    // item.
    QV_ASSIGN_OR_RETURN(Value child, FromYaml(item, where + "[" + std::to_string(idx++) + "]"));
    v.seq.push_back(std::move(child));
  }
  return v;
}

base::Result<Value> FromMapping(const YAML::Node& n, const std::string& where) {
  Value v = Value::Mapping();
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() && !kv.first.IsNull()) {
      return base::Error::New("a mapping key that is not a scalar at " + where);
    }
    // A null key is stored as the empty key.
    std::string key = LowerKey(kv.first.IsScalar() ? kv.first.Scalar() : std::string());
    QV_ASSIGN_OR_RETURN(Value child, FromYaml(kv.second, where.empty() ? key : where + "." + key));
    // Duplicates are looked for after lower-casing, so "Port" and "port" share one entry and keys
    // in the result are unique.
    auto same = std::find_if(v.map.begin(), v.map.end(), [&](const Entry& e) { return e.key == key; });
    if (same != v.map.end()) {
      same->value = std::move(child);  // the later of two keys that differ only in case wins
    } else {
      v.map.push_back(Entry{std::move(key), std::move(child)});
    }
  }
  std::stable_sort(v.map.begin(), v.map.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  return v;
}

base::Result<Value> FromYaml(const YAML::Node& n, const std::string& where) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar:
      return FromScalar(n, where);
    case YAML::NodeType::Sequence:
      return FromSequence(n, where);
    case YAML::NodeType::Map:
      return FromMapping(n, where);
  }
  return Value{};
}

}  // namespace

base::Result<Value> ParseDocument(const std::string& text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    // Some errors carry no position; for the others the library counts lines and columns from
    // zero, hence the added one.
    if (e.mark.is_null()) return base::Error::New("yaml: " + e.msg);
    return base::Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                            std::to_string(e.mark.column + 1) + ": " + e.msg);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (doc.IsNull()) return Value::Mapping();  // empty document: every key absent
  if (!doc.IsMap()) return base::Error::New("the document is not a mapping");
  // Walking the loaded nodes can throw as well, so the conversion has its own guard and callers
  // get an error result.
  try {
    return FromYaml(doc, "");
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
}

}  // namespace config::internal
