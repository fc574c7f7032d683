// The table that maps a configuration tree to its file, one entry per key, so
// that decoding and writing follow the same list and a key is named once:
//
//   Section<Config, RedisConfig>{"redis", &Config::Redis, {
//       {"enabled", &RedisConfig::Enabled, false},  // bool
//       {"host", &RedisConfig::Host, "127.0.0.1"},  // text with a default
//       {"port", &RedisConfig::Port},               // int64, default 0
//   }}
//
// A field is a text (std::string), an integer (int64_t) or a boolean member.
// Decoding converts leniently: a number or boolean is accepted for a text (a
// boolean as "1" or "0"), a boolean or a text holding an integer for an integer
// (an empty text as 0), a number or one of the texts 1 t T TRUE true True 0 f F
// FALSE false False (an empty text as false) for a boolean. An absent or null
// key takes the field's default. Tables are immutable once built and may be
// used from many threads at once; nothing blocks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/internal/yaml_tree.h"

namespace config::internal {

// The lenient conversions of one present, non-null value; `name` is the key
// as error texts quote it ("'server.port'").
base::Status DecodeField(const Value& v, const std::string& name, std::string& out);
base::Status DecodeField(const Value& v, const std::string& name, int64_t& out);
base::Status DecodeField(const Value& v, const std::string& name, bool& out);

inline Value EncodeField(const std::string& v) {
  return Value::Text(v);
}
inline Value EncodeField(int64_t v) {
  return Value::Integer(v);
}
inline Value EncodeField(bool v) {
  return Value::Boolean(v);
}

// The mapping of section `name` in the top-level mapping `root`, or nullptr
// when it is absent or null; fails when it is something else.
base::Result<const std::vector<Entry>*> FindSection(const Value& root, const std::string& name);

// One key of a section record S: its name in the file, the member it fills and
// the value the member takes when the key is absent.
template <class S>
class Field {
 public:
  Field(const char* key, std::string S::*member, const char* def = "")
      : key_(key), slot_(Slot<std::string>{member, def}) {}
  Field(const char* key, int64_t S::*member, int64_t def = 0)
      : key_(key), slot_(Slot<int64_t>{member, def}) {}
  Field(const char* key, bool S::*member, bool def = false) : key_(key), slot_(Slot<bool>{member, def}) {}

  const char* key() const { return key_; }

  // Fills the member of `s` from the section's mapping (nullptr: the section is absent).
  base::Status Decode(const std::vector<Entry>* section, const std::string& section_name, S& s) const {
    const Value* v = section == nullptr ? nullptr : Find(*section, key_);
    return std::visit(
        [&](const auto& slot) -> base::Status {
          if (v == nullptr || v->kind == Value::Kind::Null) {
            s.*slot.member = slot.def;
            return base::Ok();
          }
          return DecodeField(*v, "'" + section_name + "." + key_ + "'", s.*slot.member);
        },
        slot_);
  }

  Entry Encode(const S& s) const {
    return std::visit([&](const auto& slot) { return Entry{key_, EncodeField(s.*slot.member)}; }, slot_);
  }

 private:
  template <class M>
  struct Slot {
    M S::*member;
    M def;
  };

  const char* key_;
  std::variant<Slot<std::string>, Slot<int64_t>, Slot<bool>> slot_;
};

// One section of a configuration tree C: its key in the file, the member of C
// that holds it, and its fields in the order they are written.
template <class C, class S>
class Section {
 public:
  Section(const char* name, S C::*member, std::initializer_list<Field<S>> fields)
      : name_(name), member_(member), fields_(fields) {}

  const std::string& name() const { return name_; }

  // Fills the section of `c` from the top-level mapping; the first failure, in field order, wins.
  base::Status Decode(const Value& root, C& c) const {
    QV_ASSIGN_OR_RETURN(const std::vector<Entry>* section, FindSection(root, name_));
    for (const Field<S>& f : fields_) QV_RETURN_IF_ERROR(f.Decode(section, name_, c.*member_));
    return base::Ok();
  }

  // The section of `c` as a top-level entry, its fields in table order.
  Entry Encode(const C& c) const {
    Value v = Value::Mapping();
    for (const Field<S>& f : fields_) v.map.push_back(f.Encode(c.*member_));
    return Entry{name_, std::move(v)};
  }

 private:
  std::string name_;
  S C::*member_;
  std::vector<Field<S>> fields_;
};

}  // namespace config::internal
