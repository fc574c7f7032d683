#include "http/bind.h"

#include <boost/json.hpp>
#include <cstdio>

#include "base/coding.h"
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

struct ScanResult {
  enum { kOk, kTruncated, kError } kind = kOk;
  std::string text;
};

// Finds the first syntax error of the first JSON value of a text, for the
// error texts: the parser's own messages do not name the character and the
// offset. Iterative, so that the nesting depth is bounded only by the input.
// One scanner reads one text once.
class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view s) : s_(s) {}

  ScanResult Run() {
    for (;;) {
      if (state_ == State::kAfterValue && stack_.empty()) return {};
      SkipSpace();
      if (i_ >= s_.size()) return Truncated();
      Step end;
      switch (state_) {
        case State::kKeyOrEnd:
        case State::kKey:
          end = Key();
          break;
        case State::kColon:
          end = Colon();
          break;
        case State::kValueOrEnd:
        case State::kValue:
          end = Value();
          break;
        case State::kAfterValue:
          end = AfterValue();
          break;
      }
      if (end) return *end;
    }
  }

 private:
  enum class Ctx { kObject, kArray };
  enum class State { kValue, kKeyOrEnd, kKey, kColon, kValueOrEnd, kAfterValue };
  // Set when the scan ends at this step.
  using Step = std::optional<ScanResult>;

  ScanResult Error(size_t at, std::string_view what) const {
    ScanResult r;
    r.kind = ScanResult::kError;
    r.text = "invalid character " + ShowChar(s_, at) + " at offset " + std::to_string(at) + ": " +
             std::string(what);
    return r;
  }

  static ScanResult Truncated() {
    ScanResult r;
    r.kind = ScanResult::kTruncated;
    return r;
  }

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }

  // Inside an object, before a key (or the closing brace where one may stand).
  Step Key() {
    const char c = s_[i_];
    if (c == '}' && state_ == State::kKeyOrEnd) {
      ++i_;
      stack_.pop_back();
      state_ = State::kAfterValue;
      return std::nullopt;
    }
    if (c != '"') {
      return Error(i_, state_ == State::kKeyOrEnd ? "expected a string key or '}'" : "expected a string key");
    }
    if (Step end = String()) return end;
    state_ = State::kColon;
    return std::nullopt;
  }

  Step Colon() {
    if (s_[i_] != ':') return Error(i_, "expected ':' after an object key");
    ++i_;
    state_ = State::kValue;
    return std::nullopt;
  }

  // Where a value starts (or, first in an array, the closing bracket).
  Step Value() {
    const char c = s_[i_];
    if (c == ']' && state_ == State::kValueOrEnd) {
      ++i_;
      stack_.pop_back();
      state_ = State::kAfterValue;
      return std::nullopt;
    }
    if (c == '{' || c == '[') {
      ++i_;
      stack_.push_back(c == '{' ? Ctx::kObject : Ctx::kArray);
      state_ = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
      return std::nullopt;
    }
    Step end;
    if (c == '"') {
      end = String();
    } else if (c == 't') {
      end = Literal("true");
    } else if (c == 'f') {
      end = Literal("false");
    } else if (c == 'n') {
      end = Literal("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      end = Number();
    } else {
      return Error(i_, "expected the beginning of a value");
    }
    if (end) return end;
    state_ = State::kAfterValue;
    return std::nullopt;
  }

  // After a value inside a container: a separator or the container's end.
  Step AfterValue() {
    const char c = s_[i_];
    const bool object = stack_.back() == Ctx::kObject;
    if (c == ',') {
      ++i_;
      state_ = object ? State::kKey : State::kValue;
    } else if (c == (object ? '}' : ']')) {
      ++i_;
      stack_.pop_back();
    } else {
      return Error(i_, object ? "expected ',' or '}' after an object member"
                              : "expected ',' or ']' after an array element");
    }
    return std::nullopt;
  }

  // A string whose opening quote is at s_[i_]; leaves i_ after the closing quote.
  Step String() {
    ++i_;
    while (i_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        if (Step end = Escape()) return end;
      } else if (c < 0x20) {
        return Error(i_, "control characters in a string must be escaped");
      } else if (c >= 0x80) {
        char32_t cp;
        const size_t len = base::DecodeUtf8(s_, i_, &cp);
        if (len == 0) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "invalid UTF-8 byte 0x%02x at offset %zu in a string", c, i_);
          ScanResult r;
          r.kind = ScanResult::kError;
          r.text = buf;
          return r;
        }
        i_ += len;
      } else {
        ++i_;
      }
    }
    return Truncated();
  }

  // The escape whose backslash is at s_[i_]; leaves i_ after it.
  Step Escape() {
    if (++i_ >= s_.size()) return Truncated();
    const char e = s_[i_];
    if (e == 'u') {
      for (int k = 0; k < 4; ++k) {
        if (++i_ >= s_.size()) return Truncated();
        if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
          return Error(i_, "expected a hexadecimal digit in a \\u escape");
        }
      }
    } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
      return Error(i_, "not a valid escape in a string");
    }
    ++i_;
    return std::nullopt;
  }

  bool Digits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // A number at s_[i_]. A number that reaches the end of the input is complete
  // at the top level and truncated inside a container.
  Step Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return Truncated();
    }
    if (s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return Error(i_, "expected a digit in a number");
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return Truncated();
      if (!Digits()) return Error(i_, "expected a digit after the decimal point");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return Truncated();
      if (!Digits()) return Error(i_, "expected a digit in the exponent");
    }
    if (i_ >= s_.size() && !stack_.empty()) return Truncated();
    return std::nullopt;
  }

  Step Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return Truncated();
      if (s_[i_] != word[k])
        return Error(i_, "in literal " + std::string(word) + ": expected '" + word[k] + "'");
    }
    return std::nullopt;
  }

  const std::string_view s_;
  size_t i_ = 0;
  std::vector<Ctx> stack_;
  State state_ = State::kValue;
};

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

base::Error Mismatch(const Json& v, const std::string& path, std::string_view type) {
  std::string kind(KindName(v));
  if (v.is_int64()) kind += " " + std::to_string(v.get_int64());
  if (v.is_uint64()) kind += " " + std::to_string(v.get_uint64());
  if (v.is_double()) {
    kind += " ";
    base::AppendJsonDouble(kind, v.get_double());
  }
  return base::Error::New("cannot decode " + kind + " into field " + path + " of type " + std::string(type));
}

base::Status DecodeValue(const Json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return Mismatch(v, path, "text");
  out.assign(v.get_string().data(), v.get_string().size());
  return base::Ok();
}

base::Status DecodeValue(const Json& v, bool& out, const std::string& path) {
  if (!v.is_bool()) return Mismatch(v, path, "bool");
  out = v.get_bool();
  return base::Ok();
}

base::Status DecodeValue(const Json& v, double& out, const std::string& path) {
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else {
    return Mismatch(v, path, "float64");
  }
  return base::Ok();
}

base::Status DecodeValue(const Json& v, base::Time& out, const std::string& path) {
  if (!v.is_string()) return Mismatch(v, path, "time");
  auto t = base::ParseTime(std::string_view(v.get_string().data(), v.get_string().size()));
  if (!t.ok()) {
    return base::Error::New("cannot decode string into field " + path + " of type time: " + t.error().text());
  }
  out = *t;
  return base::Ok();
}

base::Status DecodeValue(const Json& v, std::map<std::string, bool>& out, const std::string& path) {
  return DecodeMapOf(
      v, path, "map of text to bool",
      [&out](const std::string& k, const Json& item, const std::string& item_path) -> base::Status {
        bool b = false;
        if (!item.is_null()) QV_RETURN_IF_ERROR(DecodeValue(item, b, item_path));
        out[k] = b;
        return base::Ok();
      });
}

base::Status DecodeSigned(const Json& v, int64_t& out, int64_t min, int64_t max, std::string_view type,
                          const std::string& path) {
  if (v.is_int64() && v.get_int64() >= min && v.get_int64() <= max) {
    out = v.get_int64();
    return base::Ok();
  }
  return Mismatch(v, path, type);
}

base::Status DecodeUnsigned(const Json& v, uint64_t& out, uint64_t max, std::string_view type,
                            const std::string& path) {
  if (v.is_uint64() && v.get_uint64() <= max) {
    out = v.get_uint64();
    return base::Ok();
  }
  if (v.is_int64() && v.get_int64() >= 0 && static_cast<uint64_t>(v.get_int64()) <= max) {
    out = static_cast<uint64_t>(v.get_int64());
    return base::Ok();
  }
  return Mismatch(v, path, type);
}

base::Status DecodeMapOf(
    const Json& v, const std::string& path, std::string_view type,
    const std::function<base::Status(const std::string& key, const Json&, const std::string&)>& each) {
  if (!v.is_object()) return Mismatch(v, path, type);
  for (const auto& member : v.get_object()) {
    std::string key(member.key());
    QV_RETURN_IF_ERROR(each(key, member.value(), Join(path, key)));
  }
  return base::Ok();
}

namespace {

// The field a key names: the exact match, else the first case-insensitive one
// in table order; nullptr when none does.
const FieldSpec* FindField(const FieldTable& table, std::string_view key) {
  for (const auto& f : table) {
    if (f.key == key) return &f;
  }
  for (const auto& f : table) {
    if (base::EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

// The validation lines of the required fields left at their zero value, or "".
std::string ValidationLines(const void* obj, const FieldTable& table, std::string_view prefix) {
  std::string lines;
  for (const auto& f : table) {
    if (!f.required || !f.is_zero(obj)) continue;
    if (!lines.empty()) lines += "\n";
    std::string full = prefix.empty() ? f.name : std::string(prefix) + "." + f.name;
    lines += "Key: '" + full + "' Error:Field validation for '" + f.name + "' failed on the 'required' tag";
  }
  return lines;
}

// The first JSON value of a body that is not blank, or the text of why there is none.
base::Result<json::value> ParseFirstValue(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = 1000;
  json::stream_parser parser(json::storage_ptr(), opts);
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (!ec) return parser.release();
  // The parser's own texts name neither the character nor its offset: the scanner finds them.
  const ScanResult r = SyntaxScanner(body).Run();
  if (r.kind == ScanResult::kTruncated) return base::Error::New("unexpected EOF");
  if (r.kind == ScanResult::kError) return base::Error::New(r.text);
  if (ec == json::error::incomplete) return base::Error::New("unexpected EOF");
  return base::Error::New("invalid JSON: " + ec.message());
}

}  // namespace

base::Status DecodeObject(const Json& v, void* obj, const FieldTable& table, const std::string& path,
                          Presence* present) {
  if (!v.is_object()) return Mismatch(v, path, "object");
  for (const auto& member : v.get_object()) {
    const FieldSpec* field = FindField(table, member.key());
    if (field == nullptr) continue;
    if (member.value().is_null()) {
      // A null gives no value: a plain member keeps its own, so it does not count as given.
      field->set_null(obj);
      continue;
    }
    if (present != nullptr) present->Add(field->name);
    QV_RETURN_IF_ERROR(field->decode(member.value(), obj, Join(path, field->key)));
  }
  return base::Ok();
}

base::Status BindBody(std::string_view body, void* obj, const FieldTable& table, std::string_view prefix,
                      Presence* present) {
  if (Blank(body)) return base::Error::New("EOF");
  QV_ASSIGN_OR_RETURN(json::value root, ParseFirstValue(body));
  // A null body leaves the struct as it is, like a null field; validation still runs.
  if (root.is_null()) root = json::object();
  if (!root.is_object()) {
    return base::Error::New("cannot decode " + std::string(KindName(root)) +
                            " into the request body, which must be an object");
  }
  QV_RETURN_IF_ERROR(DecodeObject(root, obj, table, "", present));
  if (std::string lines = ValidationLines(obj, table, prefix); !lines.empty()) {
    return base::Error::New(std::move(lines));
  }
  return base::Ok();
}

}  // namespace http::detail
