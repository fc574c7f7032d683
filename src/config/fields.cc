/*
 * Turns one resolved YAML value into a text, an integer or a boolean member of a settings record.
 * Each DecodeField overload switches on the value's kind, converts the kinds it accepts and
 * reports the rest through Mismatch. Texts and floats go through helpers that can fail; the other
 * accepted kinds convert directly. FindSection supplies the mapping whose entries are decoded,
 * without copying it. Nothing here keeps state between calls.
 */
#include "config/internal/fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace config::internal {
namespace {

// A float as a text field takes it: fixed notation, no exponent.
std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The longest fixed form of a double is well under 400 characters: the largest has 309 digits
  // before the point, and the smallest need some 325 after "0.". So to_chars cannot run out of
  // room and its error code needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

base::Error Mismatch(const std::string& name, std::string_view want, const Value& v) {
  return base::Error::New(name + " expected " + std::string(want) + ", got " + KindName(v.kind));
}

// The range is tested before the cast because casting an out-of-range double is undefined. The
// upper bound 2^63 is excluded, since int64_t ends one below it, while -2^63 itself fits. For
// example, 3.9 gives 3 and -3.9 gives -3.
base::Result<int64_t> IntFromFloat(double f, const std::string& name) {
  // Truncated toward zero, as a float converts to an integer.
  if (!std::isfinite(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) {
    return base::Error::New(name + " float " + FloatText(f) + " overflows a 64-bit signed integer");
  }
  return static_cast<int64_t>(f);
}

// Takes the integer spellings of ParseInt, so "0x1F" gives 31 and "010" gives 10, but "3.0" fails
// although the float 3.0 would convert.
base::Result<int64_t> IntFromText(const std::string& s, const std::string& name) {
  if (s.empty()) return int64_t{0};
  if (auto i = ParseInt(s)) return *i;
  return base::Error::New("cannot parse " + name + " as an integer: \"" + s + "\"");
}

base::Result<bool> BoolFromText(const std::string& s, const std::string& name) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return base::Error::New("cannot parse " + name + " as a boolean: \"" + s + "\"");
}

}  // namespace

base::Status DecodeField(const Value& v, const std::string& name, std::string& out) {
  switch (v.kind) {
    case Value::Kind::String:
      out = v.s;
      return base::Ok();
    case Value::Kind::Bool:
      out = v.b ? "1" : "0";
      return base::Ok();
    case Value::Kind::Int:
      out = std::to_string(v.i);
      return base::Ok();
    case Value::Kind::Uint:
      out = std::to_string(v.u);
      return base::Ok();
    case Value::Kind::Float:
      out = FloatText(v.f);
      return base::Ok();
    default:
      return Mismatch(name, "a text", v);
  }
}

base::Status DecodeField(const Value& v, const std::string& name, int64_t& out) {
  switch (v.kind) {
    case Value::Kind::Int:
      out = v.i;
      return base::Ok();
    case Value::Kind::Bool:
      out = v.b ? 1 : 0;
      return base::Ok();
    // ResolvePlain yields Uint only after ParseInt has refused the number, so such a value is
    // above the int64_t range.
    case Value::Kind::Uint:
      return base::Error::New(name + " integer " + std::to_string(v.u) +
                              " overflows a 64-bit signed integer");
    case Value::Kind::Float: {
      QV_ASSIGN_OR_RETURN(out, IntFromFloat(v.f, name));
      return base::Ok();
    }
    case Value::Kind::String: {
      QV_ASSIGN_OR_RETURN(out, IntFromText(v.s, name));
      return base::Ok();
    }
    default:
      return Mismatch(name, "an integer", v);
  }
}

base::Status DecodeField(const Value& v, const std::string& name, bool& out) {
  switch (v.kind) {
    case Value::Kind::Bool:
      out = v.b;
      return base::Ok();
    case Value::Kind::Int:
      out = v.i != 0;
      return base::Ok();
    case Value::Kind::Uint:
      out = v.u != 0;
      return base::Ok();
    case Value::Kind::Float:
      // NaN compares unequal to zero and so decodes as true; -0.0 decodes as false.
      out = v.f != 0;
      return base::Ok();
    case Value::Kind::String: {
      QV_ASSIGN_OR_RETURN(out, BoolFromText(v.s, name));
      return base::Ok();
    }
    default:
      return Mismatch(name, "a boolean", v);
  }
}

// The pointer returned points into `root`, so it is valid only while `root` lives and its entries
// stay unchanged.
base::Result<const std::vector<Entry>*> FindSection(const Value& root, const std::string& name) {
  const Value* v = Find(root.map, name);
  if (v == nullptr || v->kind == Value::Kind::Null) return static_cast<const std::vector<Entry>*>(nullptr);
  if (v->kind != Value::Kind::Map) {
    return base::Error::New("'" + name + "' expected a mapping, got " + KindName(v->kind));
  }
  return &v->map;
}

}  // namespace config::internal
