/*
 * Stores a JSON value as a kind plus a small byte buffer, and looks values up by path. The buffer
 * holds a number, a short string's own bytes, or a pointer to a string, array or object that the
 * value owns; an empty container may be a null pointer. Construction, copying, moving, release and
 * the accessors must agree on that layout. The free functions at the end work through the
 * accessors.
 */
#include "qjson/value.h"

#include <charconv>
#include <cstring>
#include <utility>
#include <variant>

namespace qjson {

namespace {

const Array kEmptyArray;
const Object kEmptyObject;

}  // namespace

Value::Value(std::string s) : kind_(Kind::String) {
  if (s.size() <= kInlineCapacity) {
    inline_size_ = static_cast<std::uint8_t>(s.size());
    std::memcpy(bytes_, s.data(), s.size());
  } else {
    inline_size_ = kHeapString;
    store(new std::string(std::move(s)));
  }
}

Value::Value(std::string_view s) : kind_(Kind::String) {
  if (s.size() <= kInlineCapacity) {
    inline_size_ = static_cast<std::uint8_t>(s.size());
    std::memcpy(bytes_, s.data(), s.size());
  } else {
    inline_size_ = kHeapString;
    store(new std::string(s));
  }
}

Value::Value(Array a) : kind_(Kind::Array) {
  store<Array*>(a.empty() ? nullptr : new Array(std::move(a)));
}

Value::Value(Object o) : kind_(Kind::Object) {
  store<Object*>(o.empty() ? nullptr : new Object(std::move(o)));
}

Value::Value(const Value& other) { copy_from(other); }

Value::Value(Value&& other) noexcept { take_from(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first keeps the old content if an allocation throws, and lets a value be assigned
    // one of its own members, which release() would otherwise destroy before the copy.
    Value copy(other);
    release();
    take_from(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    release();
    take_from(other);
  }
  return *this;
}

Value::~Value() { release(); }

void Value::release() noexcept {
  switch (kind_) {
    case Kind::String:
      if (!inline_string()) delete load<std::string*>();
      break;
    case Kind::Array:
      delete load<Array*>();
      break;
    case Kind::Object:
      delete load<Object*>();
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
  inline_size_ = 0;
}

// Overwrites the buffer without freeing it, so this value must own nothing yet. Heap content is
// cloned deeply; numbers and inline strings reach the byte copy at the end.
void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::String:
      if (!other.inline_string()) {
        store(new std::string(*other.load<std::string*>()));
        inline_size_ = kHeapString;
        kind_ = Kind::String;
        return;
      }
      break;
    case Kind::Array: {
      const Array* array = other.load<Array*>();
      store<Array*>(array == nullptr ? nullptr : new Array(*array));
      kind_ = Kind::Array;
      return;
    }
    case Kind::Object: {
      const Object* object = other.load<Object*>();
      store<Object*>(object == nullptr ? nullptr : new Object(*object));
      kind_ = Kind::Object;
      return;
    }
    default:
      break;
  }
  kind_ = other.kind_;
  inline_size_ = other.inline_size_;
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
}

// Ownership moves with the pointer's bytes, so the source has to become Null or both values would
// delete the same object. This value must own nothing beforehand.
void Value::take_from(Value& other) noexcept {
  kind_ = other.kind_;
  inline_size_ = other.inline_size_;
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.kind_ = Kind::Null;
  other.inline_size_ = 0;
}

// For an inline string the view points into this object itself, so it does not follow the text
// when the Value is moved.
std::string_view Value::as_string() const {
  if (kind_ != Kind::String) throw std::bad_variant_access();
  if (inline_string()) return std::string_view(bytes_, inline_size_);
  return *load<std::string*>();
}

const Array& Value::as_array() const {
  if (kind_ != Kind::Array) throw std::bad_variant_access();
  const Array* array = load<Array*>();
  return array == nullptr ? kEmptyArray : *array;
}

// The caller may insert through the reference, so a null pointer is first replaced by a real empty
// array; the const overload can return the shared constant one and allocate nothing.
Array& Value::as_array() {
  if (kind_ != Kind::Array) throw std::bad_variant_access();
  Array* array = load<Array*>();
  if (array == nullptr) {
    array = new Array();
    store(array);
  }
  return *array;
}

const Object& Value::as_object() const {
  if (kind_ != Kind::Object) throw std::bad_variant_access();
  const Object* object = load<Object*>();
  return object == nullptr ? kEmptyObject : *object;
}

Object& Value::as_object() {
  if (kind_ != Kind::Object) throw std::bad_variant_access();
  Object* object = load<Object*>();
  if (object == nullptr) {
    object = new Object();
    store(object);
  }
  return *object;
}

// Kinds are compared first, so the integer 1 and the float 1.0 differ. The const accessors make a
// null container pointer equal to an allocated container with nothing in it.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Boolean:
      return a.as_bool() == b.as_bool();
    case Kind::Unsigned:
      return a.as_unsigned() == b.as_unsigned();
    case Kind::Negative:
      return a.as_negative() == b.as_negative();
    case Kind::Float:
      return a.as_float() == b.as_float();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array:
      return a.as_array() == b.as_array();
    case Kind::Object:
      return a.as_object() == b.as_object();
  }
  return false;
}

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::Unsigned;
  v.store(u);
  return v;
}

// Non-negative input becomes Unsigned, so 5 compares equal whichever factory made it.
Value Value::signed_integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Negative;
  v.store(i);
  return v;
}

// For a finite d, d - d is 0; for NaN and the infinities it is NaN, which fails the comparison and
// leaves v null.
Value Value::from_f64(double d) {
  Value v;
  // NaN and the infinities have no JSON form; they travel as null.
  if (d - d == 0.0) {
    v.kind_ = Kind::Float;
    v.store(d);
  }
  return v;
}

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::Unsigned:
      return static_cast<double>(as_unsigned());
    case Kind::Negative:
      return static_cast<double>(as_negative());
    default:
      return as_float();
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& object = as_object();
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

namespace {

// One reference token of a pointer with "~1" read as "/" and "~0" as "~".
std::string unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    // One pass from left to right turns "~01" into "~1", not into "/". A "~" without 0 or 1 after
    // it is kept as it stands.
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// An array index token: "0" or digits without a leading zero.
const Value* array_element(const Array& array, std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
  // from_chars stops at the first non-digit, so "1x" fails on end, while "-" or an index too large
  // for size_t fails on ec.
  if (ec != std::errc() || end != token.data() + token.size()) return nullptr;
  return index < array.size() ? &array[index] : nullptr;
}

}  // namespace

std::string pointer_token(std::string_view key) {
  std::string token;
  token.reserve(key.size());
  for (char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token.push_back(c);
    }
  }
  return token;
}

// Follows one token per pass and gives null as soon as a step fails: "/a/0" finds member "a", then
// element 0. An empty pointer names the whole value, while "/" names the member with the empty
// key.
const Value* value_at(const Value& value, std::string_view pointer) {
  const Value* current = &value;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    std::size_t next = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, next == std::string_view::npos ? next : next - pos);
    std::string token = unescape_token(raw);
    if (current->is_object()) {
      current = current->find(token);
    } else if (current->is_array()) {
      current = array_element(current->as_array(), token);
    } else {
      current = nullptr;
    }
    if (current == nullptr) return nullptr;
    if (next == std::string_view::npos) return current;
    pos = next + 1;
  }
}

// The view points into `value`, which must outlive it; a missing target and one of another kind
// give the same error.
tl::expected<std::string_view, std::string> string_at(const Value& value,
                                                      std::string_view pointer) {
  const Value* found = value_at(value, pointer);
  if (found == nullptr || !found->is_string()) {
    return tl::unexpected("missing string at " + std::string(pointer));
  }
  return std::string_view(found->as_string());
}

tl::expected<Value, std::string> merge_object(Value body, Value extension) {
  if (!body.is_object()) return tl::unexpected(std::string("receipt body must be an object"));
  if (!extension.is_object()) {
    return tl::unexpected(std::string("receipt extension must be an object"));
  }
  // The extension wins on a shared key, and members are replaced whole, not merged: {"a":1,"b":2}
  // with {"b":3} gives {"a":1,"b":3}.
  for (auto& [key, member] : extension.as_object()) {
    body.as_object().insert_or_assign(key, std::move(member));
  }
  return body;
}

}  // namespace qjson
