// Text helpers shared by the contract parser and the condition language: Unicode
// white space (the White_Space property) over UTF-8, the strict number syntax of
// contract values and condition arguments, and ASCII case folding.
//
//   text::trim("\u00a0 rsi(14) < 30 ")   // "rsi(14) < 30"
//   text::parse_number("1.5e3")          // 1500.0; "1,5", "0x10", " 1" do not read
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilvarscript_cuda_engine::text {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes white-space characters from both ends. Bytes that are not valid UTF-8
// count as ordinary characters.
std::string_view trim(std::string_view s);

// Splits at runs of white space; empty words are dropped.
std::vector<std::string_view> split_words(std::string_view s);

// The strict decimal syntax: optional sign, digits with an optional point (at
// least one digit in all), optional exponent; or an optionally signed "inf",
// "infinity" or "nan" in any case. Nothing else in the text. The result is the
// nearest double (overflow gives an infinity).
std::optional<double> parse_number(std::string_view s);

// An optional "+", then one or more ASCII digits, value at most 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view s);

// A number converted to a count: NaN and negatives give 0, fractions are cut
// toward zero, 2^64 and above give 2^64 - 1.
std::uint64_t count_from_number(double d);

// ASCII letters A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// ASCII letters a-z raised; every other byte unchanged.
std::string ascii_upper(std::string_view s);

// Every non-overlapping occurrence of `needle` (not empty), left to right,
// replaced by `replacement`; the replacement text is not searched again.
std::string replace_all(std::string_view s, std::string_view needle, std::string_view replacement);

bool starts_with(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view needle);

}  // namespace tilvarscript_cuda_engine::text
