#include "config/internal/yaml_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace config::internal {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// YAML 1.1 words that some readers still take for booleans.
bool IsOldBoolWord(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                                "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords);
}

// The line and paragraph separators, NEL and the byte order mark: readers
// treat them as breaks or drop them, so a text that holds one is quoted.
constexpr std::string_view kSpecialChars[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"};
// NEL as \u0085, not \N: yaml-cpp reads \N back as the lone byte 0x85.
constexpr std::string_view kSpecialEscapes[] = {"\\u0085", "\\L", "\\P", "\\uFEFF"};

// The index in kSpecialChars of the character that `rest` starts with, or -1.
int SpecialAt(std::string_view rest) {
  for (size_t k = 0; k < std::size(kSpecialChars); ++k) {
    if (rest.starts_with(kSpecialChars[k])) return static_cast<int>(k);
  }
  return -1;
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (ResolvePlain(s).kind != Value::Kind::String) return true;
  if (IsOldBoolWord(s)) return true;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.starts_with("...")) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  // Looks like a date: some readers take it for a timestamp.
  if (s.size() >= 5 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) && s[4] == '-')
    return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsControl(static_cast<unsigned char>(s[i])) || SpecialAt(s.substr(i)) >= 0) return true;
  }
  return false;
}

// The escape of a one-byte character inside double quotes, or empty when it stands as itself.
std::string_view ShortEscape(char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\0':
      return "\\0";
    default:
      return {};
  }
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::string_view e = ShortEscape(s[i]); !e.empty()) {
      out += e;
    } else if (IsControl(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (int k = SpecialAt(s.substr(i)); k >= 0) {
      out += kSpecialEscapes[k];
      i += kSpecialChars[k].size() - 1;
    } else {
      out += s[i];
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

// YAML takes an implicit key of at most 1024 characters; a longer one (say, a
// foreign key of control characters, four times longer once escaped) is written
// as an explicit "? key" with its ":" on the next line.
constexpr size_t kMaxImplicitKey = 1024;

void EmitEntry(std::string& out, const Entry& e, size_t indent, bool indent_first) {
  if (indent_first) out.append(indent, ' ');
  std::string key;
  AppendText(key, e.key);
  if (key.size() > kMaxImplicitKey) {
    out += "? ";
    out += key;
    out += '\n';
    out.append(indent, ' ');
  } else {
    out += key;
  }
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

}  // namespace

std::string Render(const std::vector<Entry>& root) {
  std::string out;
  for (const Entry& e : root) EmitEntry(out, e, 0, true);
  return out;
}

}  // namespace config::internal
