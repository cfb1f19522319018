#include "qjson/value.h"

#include <charconv>

namespace qjson {

Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}

Value Value::signed_integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  Value v;
  v.data_ = i;
  return v;
}

Value Value::from_f64(double d) {
  Value v;
  // NaN and the infinities have no JSON form; they travel as null.
  if (d - d == 0.0) v.data_ = d;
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
  if (ec != std::errc() || end != token.data() + token.size()) return nullptr;
  return index < array.size() ? &array[index] : nullptr;
}

}  // namespace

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
  for (auto& [key, member] : extension.as_object()) {
    body.as_object().insert_or_assign(key, std::move(member));
  }
  return body;
}

}  // namespace qjson
