// Reads JSON text into the value model of value.h.
//
// Exactly one value with only JSON white space (space, tab, line feed, carriage
// return) around it; no byte-order mark; at most 127 levels of nesting; a later
// duplicate key replaces the earlier one. Number literals are sorted into the
// sub-kinds: an integer literal is unsigned when it fits 64 bits, negative when it
// is below zero and fits a signed 64-bit integer, and a float otherwise (so -0
// reads as the float -0.0); a literal with a fraction or an exponent is a float,
// and one beyond the double range is rejected ("number out of range").
//
//   auto doc = qjson::read(R"({"a":[1,2.5]})");
//   if (!doc) std::puts(doc.error().c_str());  // description with its position
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"

namespace qjson {

inline constexpr std::size_t kMaxDepth = 127;

// The error text describes the fault and where it is (line and column, or byte
// offset).
[[nodiscard]] tl::expected<Value, std::string> read(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qjson
