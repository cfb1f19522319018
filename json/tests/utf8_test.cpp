// The one UTF-8 decoder: the well-formed sequences at their boundaries and the
// code points they carry.
#include "qjson/utf8.h"

#include <gtest/gtest.h>

namespace qjson::utf8 {
namespace {

TEST(Utf8Test, SequenceLengthsAtTheBoundariesOfWellFormedUtf8) {
  const struct {
    std::string_view bytes;
    std::size_t length;
    char32_t code_point;  // when length > 0
  } cases[] = {
      {"A", 1, U'A'},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xE2\x82\xAC tail", 3, 0x20AC},
      {"\xED\x9F\xBF", 3, 0xD7FF},  // the last code point before the surrogates
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"", 0, 0},
      {"\x80", 0, 0},              // a stray continuation byte
      {"\xC0\xAF", 0, 0},          // overlong
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xE2\x82", 0, 0},      // cut short
      {"\xE2\x82\x41", 0, 0},  // a third byte that continues nothing
  };
  for (const auto& c : cases) {
    const std::size_t length = sequence_length(c.bytes);
    EXPECT_EQ(length, c.length) << testing::PrintToString(c.bytes);
    if (length > 0) {
      EXPECT_EQ(code_point(c.bytes, length), c.code_point);
    }
  }
}

}  // namespace
}  // namespace qjson::utf8
