/*
 * Builds JSON text by appending to one string. Each value and key passes through BeforeValue,
 * which decides on the comma from a stack with one flag per open container. Begin and End calls
 * must pair up, and within an object a Key call must precede each value; the writer does not check
 * this. Strings and doubles go through the two free functions, which work without a writer too.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/coding.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned cp) {
  out.append("\\u");
  out.push_back(kHex[(cp >> 12) & 0xF]);
  out.push_back(kHex[(cp >> 8) & 0xF]);
  out.push_back(kHex[(cp >> 4) & 0xF]);
  out.push_back(kHex[cp & 0xF]);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        // Reached by the remaining control characters and by '<', '>' and '&'.
        default:
          AppendU(out, c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s, i, &cp);
    // Skips a single byte, so decoding resumes at the next one: a text cut off after E2 82 yields
    // two replacement escapes.
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null");  // JSON has no NaN or infinity
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the scientific form and is written as 0. The limits also keep the fixed
  // form short enough for buf.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // 1e-07 -> 1e-7, as the usual JSON encoders write it
    std::string s(buf, r.ptr);
    // e + 2 steps over the exponent's sign to its first digit; to_chars writes at least two
    // digits, so 1e+21 stays as it is.
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out.append(s);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// For {"a":1,"b":2}, Key("a") clears the object's flag without a comma, the value 1 only consumes
// after_key_, and Key("b") finds the flag cleared and writes the comma. At the top level the stack
// is empty and no comma is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Needs a matching BeginObject, since pop_back on an empty vector is undefined. The parent's
  // flag was already cleared when this object began.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
  return *this;
}

// The text is not validated, so malformed input makes the whole document malformed; commas are
// still handled as for other values.
JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

}  // namespace base
