// Reads JSON text into the value model of value.h.
//
// Exactly one value with only JSON white space (space, tab, line feed, carriage
// return) around it; no byte-order mark; at most 127 levels of nesting; a later
// duplicate key replaces the earlier one unless the options refuse it. Number literals are sorted
// into the sub-kinds: an integer literal is unsigned when it fits 64 bits, negative when it is
// below zero and fits a signed 64-bit integer, and a float otherwise (so -0 reads as the float
// -0.0); a literal with a fraction or an exponent is a float, and one beyond the double range is
// rejected ("number out of range").
//
//   auto doc = qjson::read(R"({"a":[1,2.5]})");
//   if (!doc) std::puts(doc.error().c_str());  // description with its position
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/value.h"

namespace qjson {

inline constexpr std::size_t kMaxDepth = 127;

// What a key given twice in one object means: the worker's documents keep the
// later member (LastWins); readers that must not let one text carry two
// readings refuse the document (Reject), naming the key's JSON Pointer and the
// byte offset of its second occurrence ("duplicate key at /receipt/a, byte 42").
enum class DuplicateKeys : std::uint8_t { LastWins, Reject };

struct ReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::LastWins;
};

// The error text describes the fault and where it is (line and column, or byte
// offset). Every array is given exactly its size, so a document costs its values
// (16 bytes each, strings of up to 14 bytes included) and the heap blocks of its
// longer strings, non-empty containers and object members.
[[nodiscard]] tl::expected<Value, std::string> read(std::string_view text,
                                                    ReadOptions options = {});

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace qjson
