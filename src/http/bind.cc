#include "http/bind.h"

#include <boost/json.hpp>
#include <cstdio>

#include "base/json.h"

namespace http::detail {

namespace json = boost::json;

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The JSON kind of a value as error texts name it.
std::string_view KindName(const Json& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
  }
  return "value";
}

// The character at `s[i]` as error texts show it: 'x', '\n', '\x01', or the
// whole UTF-8 sequence that starts there.
std::string ShowChar(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  char buf[16];
  if (c == '\'') return "'\\''";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  if (c >= 0xc2 && c <= 0xf4) {
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) return "'" + std::string(s.substr(i, len)) + "'";
  }
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

// Length of the valid UTF-8 sequence at s[i] (a byte >= 0x80), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
  }
  return len;
}

struct ScanResult {
  enum { kOk, kTruncated, kError } kind = kOk;
  std::string text;
};

// Scans the first JSON value of `s` for the first syntax error, without
// recursion (nesting depth is bounded only by the input).
ScanResult Scan(std::string_view s) {
  enum class Ctx { kObject, kArray };
  std::vector<Ctx> stack;
  size_t i = 0;
  auto error = [&](size_t at, std::string_view what) {
    ScanResult r;
    r.kind = ScanResult::kError;
    r.text = "invalid character " + ShowChar(s, at) + " at offset " + std::to_string(at) + ": " +
             std::string(what);
    return r;
  };
  auto truncated = [] {
    ScanResult r;
    r.kind = ScanResult::kTruncated;
    return r;
  };
  auto skip_ws = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  // Scans a string whose opening quote is at s[i]; leaves i after the closing quote.
  auto scan_string = [&]() -> std::optional<ScanResult> {
    ++i;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return std::nullopt;
      }
      if (c == '\\') {
        if (++i >= s.size()) return truncated();
        char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= s.size()) return truncated();
            if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
              return error(i, "expected a hexadecimal digit in a \\u escape");
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return error(i, "not a valid escape in a string");
        }
        ++i;
      } else if (c < 0x20) {
        return error(i, "control characters in a string must be escaped");
      } else if (c >= 0x80) {
        size_t len = Utf8Length(s, i);
        if (len == 0) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu in a string", c, i);
          ScanResult r;
          r.kind = ScanResult::kError;
          r.text = buf;
          return r;
        }
        i += len;
      } else {
        ++i;
      }
    }
    return truncated();
  };
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  // Scans a number at s[i]. A number that reaches the end of the input is
  // complete at the top level and truncated inside a container.
  auto scan_number = [&]() -> std::optional<ScanResult> {
    if (s[i] == '-') {
      ++i;
      if (i >= s.size()) return truncated();
    }
    if (s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return error(i, "expected a digit in a number");
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i >= s.size()) return truncated();
      if (!digits()) return error(i, "expected a digit after the decimal point");
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= s.size()) return truncated();
      if (!digits()) return error(i, "expected a digit in the exponent");
    }
    if (i >= s.size() && !stack.empty()) return truncated();
    return std::nullopt;
  };
  auto scan_literal = [&](std::string_view word) -> std::optional<ScanResult> {
    for (size_t k = 0; k < word.size(); ++k, ++i) {
      if (i >= s.size()) return truncated();
      if (s[i] != word[k]) {
        return error(i, "in literal " + std::string(word) + ": expected '" + word[k] + "'");
      }
    }
    return std::nullopt;
  };

  enum class State { kValue, kKeyOrEnd, kKey, kColon, kValueOrEnd, kAfterValue };
  State st = State::kValue;
  for (;;) {
    if (st == State::kAfterValue) {
      if (stack.empty()) return {};
      skip_ws();
      if (i >= s.size()) return truncated();
      char c = s[i];
      if (stack.back() == Ctx::kObject) {
        if (c == ',') {
          ++i;
          st = State::kKey;
        } else if (c == '}') {
          ++i;
          stack.pop_back();
        } else {
          return error(i, "expected ',' or '}' after an object member");
        }
      } else {
        if (c == ',') {
          ++i;
          st = State::kValue;
        } else if (c == ']') {
          ++i;
          stack.pop_back();
        } else {
          return error(i, "expected ',' or ']' after an array element");
        }
      }
      continue;
    }
    skip_ws();
    if (i >= s.size()) return truncated();
    char c = s[i];
    switch (st) {
      case State::kKeyOrEnd:
      case State::kKey:
        if (c == '}' && st == State::kKeyOrEnd) {
          ++i;
          stack.pop_back();
          st = State::kAfterValue;
        } else if (c == '"') {
          if (auto r = scan_string()) return *r;
          st = State::kColon;
        } else {
          return error(i, st == State::kKeyOrEnd ? "expected a string key or '}'" : "expected a string key");
        }
        break;
      case State::kColon:
        if (c != ':') return error(i, "expected ':' after an object key");
        ++i;
        st = State::kValue;
        break;
      case State::kValueOrEnd:
        if (c == ']') {
          ++i;
          stack.pop_back();
          st = State::kAfterValue;
          break;
        }
        [[fallthrough]];
      case State::kValue:
        if (c == '{') {
          ++i;
          stack.push_back(Ctx::kObject);
          st = State::kKeyOrEnd;
          break;
        }
        if (c == '[') {
          ++i;
          stack.push_back(Ctx::kArray);
          st = State::kValueOrEnd;
          break;
        }
        {
          std::optional<ScanResult> r;
          if (c == '"') {
            r = scan_string();
          } else if (c == 't') {
            r = scan_literal("true");
          } else if (c == 'f') {
            r = scan_literal("false");
          } else if (c == 'n') {
            r = scan_literal("null");
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            r = scan_number();
          } else {
            return error(i, "expected the beginning of a value");
          }
          if (r) return *r;
        }
        st = State::kAfterValue;
        break;
      case State::kAfterValue:
        break;
    }
  }
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

}  // namespace

bool IsNull(const Json& v) {
  return v.is_null();
}

std::string Mismatch(const Json& v, const std::string& path, std::string_view type) {
  std::string kind(KindName(v));
  if (v.is_int64()) kind += " " + std::to_string(v.get_int64());
  if (v.is_uint64()) kind += " " + std::to_string(v.get_uint64());
  if (v.is_double()) {
    kind += " ";
    base::AppendJsonDouble(kind, v.get_double());
  }
  return "cannot decode " + kind + " into field " + path + " of type " + std::string(type);
}

Decoded DecodeValue(const Json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return Mismatch(v, path, "text");
  out.assign(v.get_string().data(), v.get_string().size());
  return std::nullopt;
}

Decoded DecodeValue(const Json& v, bool& out, const std::string& path) {
  if (!v.is_bool()) return Mismatch(v, path, "bool");
  out = v.get_bool();
  return std::nullopt;
}

Decoded DecodeValue(const Json& v, double& out, const std::string& path) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return Mismatch(v, path, "float64");
  }
  return std::nullopt;
}

Decoded DecodeValue(const Json& v, base::Time& out, const std::string& path) {
  if (!v.is_string()) return Mismatch(v, path, "time");
  auto t = base::ParseTime(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t.ok()) {
    return "cannot decode string into field " + path + " of type time: " + t.error().text();
  }
  out = *t;
  return std::nullopt;
}

Decoded DecodeValue(const Json& v, std::map<std::string, bool>& out, const std::string& path) {
  return DecodeMapOf(v, path, "map of text to bool",
                     [&out](const std::string& k, const Json& item, const std::string& item_path) -> Decoded {
                       bool b = false;
                       if (!item.is_null()) {
                         if (auto err = DecodeValue(item, b, item_path)) return err;
                       }
                       out[k] = b;
                       return std::nullopt;
                     });
}

Decoded DecodeSigned(const Json& v, int64_t& out, int64_t min, int64_t max, std::string_view type,
                     const std::string& path) {
  if (v.is_int64() && v.get_int64() >= min && v.get_int64() <= max) {
    out = v.get_int64();
    return std::nullopt;
  }
  return Mismatch(v, path, type);
}

Decoded DecodeUnsigned(const Json& v, uint64_t& out, uint64_t max, std::string_view type,
                       const std::string& path) {
  if (v.is_uint64() && v.get_uint64() <= max) {
    out = v.get_uint64();
    return std::nullopt;
  }
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= max) {
    out = static_cast<uint64_t>(v.get_int64());
    return std::nullopt;
  }
  return Mismatch(v, path, type);
}

Decoded DecodeMapOf(
    const Json& v, const std::string& path, std::string_view type,
    const std::function<Decoded(const std::string& key, const Json&, const std::string&)>& each) {
  if (!v.is_object()) return Mismatch(v, path, type);
  for (const auto& member : v.get_object()) {
    std::string key(member.key());
    if (auto err = each(key, member.value(), Join(path, key))) return err;
  }
  return std::nullopt;
}

Decoded DecodeObject(const Json& v, void* obj, const FieldTable& table, const std::string& path,
                     Presence* present) {
  if (!v.is_object()) return Mismatch(v, path, "object");
  for (const auto& member : v.get_object()) {
    std::string_view key = member.key();
    const FieldSpec* field = nullptr;
    for (const auto& f : table) {
      if (f.key == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& f : table) {
        if (f.key.size() == key.size() &&
            std::equal(key.begin(), key.end(), f.key.begin(), [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) ==
                     std::tolower(static_cast<unsigned char>(b));
            })) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) continue;
    if (member.value().is_null()) {
      // A null gives no value: a plain member keeps its own, so it does not count as given.
      field->set_null(obj);
      continue;
    }
    if (present != nullptr) present->Add(field->name);
    if (auto err = field->decode(member.value(), obj, Join(path, field->key))) return err;
  }
  return std::nullopt;
}

std::optional<std::string> BindBody(std::string_view body, void* obj, const FieldTable& table,
                                    std::string_view prefix, Presence* present) {
  if (Blank(body)) return "EOF";

  json::parse_options opts;
  opts.max_depth = 1000;
  json::stream_parser parser(json::storage_ptr(), opts);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) {
    ScanResult r = Scan(body);
    if (r.kind == ScanResult::kTruncated) return "unexpected EOF";
    if (r.kind == ScanResult::kError) return r.text;
    if (ec == json::error::incomplete) return "unexpected EOF";
    return "invalid JSON: " + ec.message();
  }
  json::value root = parser.release();
  // A null body leaves the struct as it is, like a null field; validation still runs.
  if (root.is_null()) root = json::object();
  if (!root.is_object()) {
    return "cannot decode " + std::string(KindName(root)) + " into the request body, which must be an object";
  }
  if (auto err = DecodeObject(root, obj, table, "", present)) return err;

  std::string lines;
  for (const auto& f : table) {
    if (!f.required || !f.is_zero(obj)) continue;
    if (!lines.empty()) lines += "\n";
    std::string full = prefix.empty() ? f.name : std::string(prefix) + "." + f.name;
    lines += "Key: '" + full + "' Error:Field validation for '" + f.name + "' failed on the 'required' tag";
  }
  if (!lines.empty()) return lines;
  return std::nullopt;
}

}  // namespace http::detail
