// Request-body binding: decode one JSON object onto a struct, then check the
// required fields, driven by one declarative table of fields per body type.
//
//   static const http::Binding<CreateUserRequest> kCreateUser{
//       {"username", "Username", &CreateUserRequest::Username, http::Required},
//       {"password", "Password", &CreateUserRequest::Password, http::Required},
//       {"node_group_id", "NodeGroupID", &CreateUserRequest::NodeGroupID},
//   };
//   if (auto s = http::Bind(req.body, kCreateUser, body); !s.ok()) return http::ErrorJson(400,
//   s.error().text());
//
// Decoding reads the first JSON value of the body and ignores whatever follows
// it. The value must be an object. Keys match the table's keys exactly, else
// ASCII case-insensitively (the first such field in table order); unknown keys
// are ignored; an absent key leaves its member as it was. `null` leaves a plain
// member unchanged, resets a std::optional member and clears a map. Integer
// members take only JSON integers within their range. Error texts of failures:
//   "EOF"                  the body is empty or blank
//   "unexpected EOF"       the body ends inside the value
//   "invalid character 'x' at offset N: expected ..."   malformed JSON
//   "cannot decode string into field port of type int64"  wrong kind or range
// A top-level null binds like {}. Validation then checks every field marked Required, in table order: it
// fails when the member has its zero value (empty text, 0, false, no value). Each failure is one line "Key:
// 'Name' Error:Field validation for 'Name' failed on the 'required' tag" (with "Prefix.Name" first when the
// binding has a prefix), lines joined by "\n".
//
// Member types: std::string, bool, double, any integer type, base::Time (RFC
// 3339 text), std::map<std::string, bool>, std::map<std::string, V> for a struct V
// with its own Binding<V> (given as the fourth argument), and std::optional of
// the scalar ones. Bindings are immutable after construction; Bind is safe to
// call from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace boost::json {
class value;
}

namespace http {

inline constexpr bool Required = true;

// Which fields of the table the body gave a value (by field name, e.g. "Enabled");
// a key sent as null gives none.
class Presence {
 public:
  bool Has(std::string_view name) const {
    for (const auto& n : names_) {
      if (n == name) return true;
    }
    return false;
  }
  void Add(std::string_view name) {
    if (!Has(name)) names_.emplace_back(name);
  }

 private:
  std::vector<std::string> names_;
};

template <class T>
class Binding;

namespace detail {

using Json = boost::json::value;

struct FieldSpec {
  std::string key;
  std::string name;
  bool required = false;
  std::function<base::Status(const Json&, void*, const std::string& path)> decode;
  std::function<void(void*)> set_null;
  std::function<bool(const void*)> is_zero;
};
using FieldTable = std::vector<FieldSpec>;

// "cannot decode <kind> into field <path> of type <type>".
base::Error Mismatch(const Json& v, const std::string& path, std::string_view type);
bool IsNull(const Json& v);

base::Status DecodeValue(const Json& v, std::string& out, const std::string& path);
base::Status DecodeValue(const Json& v, bool& out, const std::string& path);
base::Status DecodeValue(const Json& v, double& out, const std::string& path);
base::Status DecodeValue(const Json& v, base::Time& out, const std::string& path);
base::Status DecodeValue(const Json& v, std::map<std::string, bool>& out, const std::string& path);
// Integers: min/max bound the target type; the type name goes into the error.
base::Status DecodeSigned(const Json& v, int64_t& out, int64_t min, int64_t max, std::string_view type,
                          const std::string& path);
base::Status DecodeUnsigned(const Json& v, uint64_t& out, uint64_t max, std::string_view type,
                            const std::string& path);
// An object whose fields follow `table`, onto `obj`.
base::Status DecodeObject(const Json& v, void* obj, const FieldTable& table, const std::string& path,
                          Presence* present);
// Each member of an object, by key, through `each` (which sees a null as such).
base::Status DecodeMapOf(
    const Json& v, const std::string& path, std::string_view type,
    const std::function<base::Status(const std::string& key, const Json&, const std::string&)>& each);

base::Status BindBody(std::string_view body, void* obj, const FieldTable& table, std::string_view prefix,
                      Presence* present);

template <class I>
std::string_view IntName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    if constexpr (sizeof(I) == 2) return "int16";
    if constexpr (sizeof(I) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    if constexpr (sizeof(I) == 2) return "uint16";
    if constexpr (sizeof(I) == 4) return "uint32";
    return "uint64";
  }
}

template <class M>
base::Status Decode(const Json& v, M& out, const std::string& path) {
  if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    if constexpr (std::is_signed_v<M>) {
      int64_t x = 0;
      QV_RETURN_IF_ERROR(DecodeSigned(v, x, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(),
                                      IntName<M>(), path));
      out = static_cast<M>(x);
    } else {
      uint64_t x = 0;
      QV_RETURN_IF_ERROR(DecodeUnsigned(v, x, std::numeric_limits<M>::max(), IntName<M>(), path));
      out = static_cast<M>(x);
    }
    return base::Ok();
  } else {
    return DecodeValue(v, out, path);
  }
}

template <class M>
base::Status Decode(const Json& v, std::optional<M>& out, const std::string& path) {
  M x{};
  QV_RETURN_IF_ERROR(Decode(v, x, path));
  out = std::move(x);
  return base::Ok();
}

template <class M>
void SetNull(M& m) {
  if constexpr (requires { m.reset(); }) {
    m.reset();
  } else if constexpr (requires { m.clear(); } && !std::is_same_v<M, std::string>) {
    m.clear();
  }
}

template <class M>
bool IsZero(const M& m) {
  if constexpr (std::is_same_v<M, base::Time>) {
    return m.IsZero();
  } else if constexpr (requires { m.has_value(); }) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return m == M{};
  }
}

}  // namespace detail

template <class T>
class Field {
 public:
  template <class M>
  Field(std::string_view key, std::string_view name, M T::*member, bool required = false) {
    spec_.key = std::string(key);
    spec_.name = std::string(name);
    spec_.required = required;
    spec_.decode = [member](const detail::Json& v, void* obj, const std::string& path) {
      return detail::Decode(v, static_cast<T*>(obj)->*member, path);
    };
    spec_.set_null = [member](void* obj) { detail::SetNull(static_cast<T*>(obj)->*member); };
    spec_.is_zero = [member](const void* obj) { return detail::IsZero(static_cast<const T*>(obj)->*member); };
  }

  // A map from text to struct V, each value an object bound by `values` (a
  // null value gives V{}). `values` must outlive this field.
  template <class V>
  Field(std::string_view key, std::string_view name, std::map<std::string, V> T::*member,
        const Binding<V>& values, bool required = false) {
    spec_.key = std::string(key);
    spec_.name = std::string(name);
    spec_.required = required;
    const detail::FieldTable* table = &values.table();
    spec_.decode = [member, table](const detail::Json& v, void* obj, const std::string& path) {
      auto& map = static_cast<T*>(obj)->*member;
      return detail::DecodeMapOf(
          v, path, "map of text to object",
          [&map, table](const std::string& k, const detail::Json& item,
                        const std::string& item_path) -> base::Status {
            V value{};
            if (!detail::IsNull(item)) {
              QV_RETURN_IF_ERROR(detail::DecodeObject(item, &value, *table, item_path, nullptr));
            }
            map[k] = std::move(value);
            return base::Ok();
          });
    };
    spec_.set_null = [member](void* obj) { (static_cast<T*>(obj)->*member).clear(); };
    spec_.is_zero = [member](const void* obj) { return (static_cast<const T*>(obj)->*member).empty(); };
  }

  const detail::FieldSpec& def() const { return spec_; }

 private:
  detail::FieldSpec spec_;
};

template <class T>
class Binding {
 public:
  Binding(std::initializer_list<Field<T>> fields) {
    for (const auto& f : fields) table_.push_back(f.def());
  }

  // The struct name put before the field name in the first place of validation
  // lines ("InstallRequest" gives 'InstallRequest.AdminPass').
  Binding WithPrefix(std::string prefix) const {
    Binding b = *this;
    b.prefix_ = std::move(prefix);
    return b;
  }

  const detail::FieldTable& table() const { return table_; }
  const std::string& prefix() const { return prefix_; }

 private:
  detail::FieldTable table_;
  std::string prefix_;
};

// Decodes `body` onto `obj` and validates it. A failure's error text is one of
// the texts above. On failure `obj` may be partly changed.
template <class T>
base::Status Bind(std::string_view body, const Binding<T>& binding, T& obj, Presence* present = nullptr) {
  return detail::BindBody(body, &obj, binding.table(), binding.prefix(), present);
}

}  // namespace http
