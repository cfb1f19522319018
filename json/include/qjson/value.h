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
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>  // std::bad_variant_access
#include <vector>

namespace qjson {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, which orders bytes as unsigned
// values: that is the canonical key order (and equals code point order).
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };

class alignas(8) Value {
 public:
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : kind_(Kind::Boolean) { store(b); }
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // Number constructors are named so that the sub-kind is always chosen on purpose.
  static Value unsigned_integer(std::uint64_t u);
  // A negative integer; a value of 0 or more is stored as an unsigned integer.
  static Value signed_integer(std::int64_t i);
  // A float; NaN and the infinities become null (the rule for every float the
  // worker builds).
  static Value from_f64(double d);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Boolean; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Negative || kind() == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind. The string is borrowed from the
  // value and lives as long as it does.
  bool as_bool() const { return checked<bool>(Kind::Boolean); }
  std::uint64_t as_unsigned() const { return checked<std::uint64_t>(Kind::Unsigned); }
  std::int64_t as_negative() const { return checked<std::int64_t>(Kind::Negative); }
  double as_float() const { return checked<double>(Kind::Float); }
  std::string_view as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // A number of any sub-kind as a double (integers by round-to-nearest
  // conversion). Requires is_number().
  double number_as_f64() const;

  // Member lookup on an object; nullptr when this is not an object or the key is
  // absent.
  const Value* find(std::string_view key) const;

  // Same kind and equal content; numbers only within one sub-kind; floats
  // numerically (0.0 equals -0.0).
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Sixteen bytes, because a document is mostly values: a kind, then either a
  // short string in place (up to kInlineCapacity bytes, its length in the
  // second byte) or an eight-byte payload: a number, a boolean, or the owning
  // pointer to a longer string, an array or an object. An empty array or object
  // holds no pointer until it is first changed, so "[]" and "{}" cost nothing
  // beyond the value itself.
  static constexpr std::size_t kInlineCapacity = 14;
  static constexpr std::size_t kPayloadOffset = 8;

  template <typename T>
  void store(T payload) {
    static_assert(sizeof(T) <= 8);
    std::memcpy(bytes_ + kPayloadOffset - 2, &payload, sizeof(T));
  }
  template <typename T>
  T load() const {
    T payload;
    std::memcpy(&payload, bytes_ + kPayloadOffset - 2, sizeof(T));
    return payload;
  }
  // A kind mismatch is a caller's bug; it throws as a wrong std::get would.
  template <typename T>
  T checked(Kind kind) const {
    if (kind_ != kind) throw std::bad_variant_access();
    return load<T>();
  }
  bool inline_string() const { return inline_size_ != kHeapString; }
  void release() noexcept;
  void copy_from(const Value& other);
  void take_from(Value& other) noexcept;

  static constexpr std::uint8_t kHeapString = 0xFF;

  Kind kind_ = Kind::Null;
  std::uint8_t inline_size_ = 0;
  char bytes_[kInlineCapacity] = {};
};
static_assert(sizeof(Value) == 16);

// RFC 6901 pointer lookup of a string. Fails with "missing string at <pointer>"
// when the pointer does not resolve or names a value that is not a string.
[[nodiscard]] tl::expected<std::string_view, std::string> string_at(const Value& value,
                                                                    std::string_view pointer);

// RFC 6901 pointer lookup of any value; nullptr when the pointer does not resolve.
const Value* value_at(const Value& value, std::string_view pointer);

// One reference token of a pointer naming member `key`: "~" written "~0", "/"
// written "~1".
std::string pointer_token(std::string_view key);

// Inserts every member of `extension` into `body`, replacing members with equal
// keys. Fails with "receipt body must be an object" or "receipt extension must
// be an object".
[[nodiscard]] tl::expected<Value, std::string> merge_object(Value body, Value extension);

}  // namespace qjson
