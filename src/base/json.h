// A compact JSON writer: no spaces, no final newline, keys in the order written.
//
// Strings are escaped as the service's answers require: `"` and `\`, control
// characters, and `<`, `>`, `&`, U+2028 and U+2029 as \u escapes; invalid UTF-8
// becomes U+FFFD. Floats use the shortest form that reads back exactly.
// A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

void AppendJsonString(std::string& out, std::string_view s);
void AppendJsonDouble(std::string& out, double v);

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // An already encoded JSON value, written as it is.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

}  // namespace base
