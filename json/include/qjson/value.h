// The JSON value model shared by the engine and the worker.
//
// A value is null, a boolean, one of three number sub-kinds (unsigned integer,
// negative integer, finite double), a UTF-8 string, an array or an object whose
// members are kept sorted by the unsigned bytes of their keys. The sub-kind is
// part of a value's identity: the unsigned 800 and the float 800.0 are not
// equal, and they keep apart through canonical text (see canonical_json.h).
//
//   qjson::Value doc = qjson::Object{{"a", qjson::Value::unsigned_integer(1)}};
//   auto name = qjson::string_at(doc, "/a");  // fails: "missing string at /a"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace qjson {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, which orders bytes as unsigned
// values: that is the canonical key order (and equals code point order).
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // Number constructors are named so that the sub-kind is always chosen on purpose.
  static Value unsigned_integer(std::uint64_t u);
  // A negative integer; a value of 0 or more is stored as an unsigned integer.
  static Value signed_integer(std::int64_t i);
  // A float; NaN and the infinities become null (the rule for every float the
  // worker builds).
  static Value from_f64(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // A number of any sub-kind as a double (integers by round-to-nearest
  // conversion). Requires is_number().
  double number_as_f64() const;

  // Member lookup on an object; nullptr when this is not an object or the key is
  // absent.
  const Value* find(std::string_view key) const;

  // Same kind and equal content; numbers only within one sub-kind; floats
  // numerically (0.0 equals -0.0).
  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  // The alternative order matches Kind.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

// RFC 6901 pointer lookup of a string. Fails with "missing string at <pointer>"
// when the pointer does not resolve or names a value that is not a string.
[[nodiscard]] tl::expected<std::string_view, std::string> string_at(const Value& value,
                                                                    std::string_view pointer);

// RFC 6901 pointer lookup of any value; nullptr when the pointer does not resolve.
const Value* value_at(const Value& value, std::string_view pointer);

// Inserts every member of `extension` into `body`, replacing members with equal
// keys. Fails with "receipt body must be an object" or "receipt extension must
// be an object".
[[nodiscard]] tl::expected<Value, std::string> merge_object(Value body, Value extension);

}  // namespace qjson
