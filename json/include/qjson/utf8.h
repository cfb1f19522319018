// UTF-8 decoding, in one place for the JSON reader, the condition language's
// text helpers and external series names, and the worker's message cutting:
// the well-formed sequences are exactly those of the standard (no overlong
// forms, no surrogates, nothing above U+10FFFF), and each caller decides what
// a byte that starts none means for it.
//
//   qjson::utf8::sequence_length("\xC3\xA9t\xC3\xA9")  // 2
//   qjson::utf8::sequence_length("\xC0\xAF")           // 0: an overlong form
#pragma once

#include <cstddef>
#include <string_view>

namespace qjson::utf8 {

// The length (1 to 4) of the well-formed sequence at the start of `s`; 0 when
// `s` is empty or its first byte starts none (a stray continuation byte, a lead
// byte of an overlong form, a surrogate, a value above U+10FFFF or a sequence
// cut short).
std::size_t sequence_length(std::string_view s);

// The code point of the well-formed sequence of `length` bytes (as
// sequence_length gave it) at the start of `s`.
char32_t code_point(std::string_view s, std::size_t length);

}  // namespace qjson::utf8
