// The settings as read from a YAML document: a tree of resolved values whose
// mapping keys are lower-cased, so that keys match in any letter case.
//
// Scalars resolve by the YAML 1.2 core schema: a plain scalar is null, a
// boolean, an integer, a float or a text by its spelling; a quoted or block
// scalar is always a text; the standard tags !!str, !!null, !!bool, !!int and
// !!float force their type (other tags resolve as plain). Plain values and
// functions without state; safe from any thread, nothing blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace config::internal {

struct Entry;

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Map, Seq };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;  // an integer above the int64 range
  double f = 0;
  std::string s;
  std::vector<Entry> map;  // sorted by key once read
  std::vector<Value> seq;

  static Value Text(std::string v);
  static Value Integer(int64_t v);
  static Value Boolean(bool v);
  static Value Mapping();
};

struct Entry {
  std::string key;
  Value value;
};

// "an integer", "a text", ...: the kind as error texts name it.
const char* KindName(Value::Kind k);

// The value of `key` in a mapping's entries, or nullptr.
const Value* Find(const std::vector<Entry>& map, std::string_view key);

// Lower-cases a key: every well-formed UTF-8 character through the C.UTF-8
// locale (A-Z alone where that locale is missing); any other byte stays.
std::string LowerKey(std::string_view s);

// A YAML integer as text: an optional sign, then decimal digits or 0x / 0o /
// 0b followed by digits of that base; nullopt outside the int64 range.
std::optional<int64_t> ParseInt(std::string_view s);

// The value a plain (unquoted, untagged) scalar stands for.
Value ResolvePlain(std::string_view s);

// The document's top-level mapping (an empty document gives an empty one).
// Fails for invalid YAML, a document that is not a mapping, a mapping key that
// is not a scalar, or a tagged scalar that does not fit its tag.
base::Result<Value> ParseDocument(const std::string& text);

}  // namespace config::internal
