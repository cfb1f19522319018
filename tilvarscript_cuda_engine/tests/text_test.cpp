/*
 * Checks the text helpers that trim and split on Unicode white space, read numbers, change ASCII
 * case and replace substrings. The tests share no state and are mostly tables of an input and its
 * exact expected result. They fix two rules across the helpers: a number must fill the whole text
 * or nothing is returned, and bytes that are not valid UTF-8 pass through as ordinary characters.
 * Out-of-range values differ by helper: the floating-point reader gives infinity or a signed zero,
 * the integer reader gives nothing, and the conversion to a count clamps.
 */
#include "tilvarscript_cuda_engine/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilvarscript_cuda_engine::text {
namespace {

using namespace std::string_view_literals;

TEST(WhiteSpaceTest, ClassifiesEveryWhiteSpaceCodePoint) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The code point is printed as an integer because streams do not print char32_t as text from
  // C++20 on.
  for (const char32_t cp : spaces)
    EXPECT_TRUE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
  // Neighbours and look-alikes that are not white space.
  const char32_t others[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x200C, 0x2060, 0xFEFF};
  for (const char32_t cp : others)
    EXPECT_FALSE(is_white_space(cp)) << static_cast<std::uint32_t>(cp);
}

TEST(WhiteSpaceTest, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"  rsi(14) < 30 \t", "rsi(14) < 30"},
      {"\xC2\xA0 a b \xC2\xA0", "a b"},    // U+00A0 inside stays
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},  // U+3000
      {"\xC2\x85x\xC2\x85", "x"},          // U+0085
      {"\xE2\x80\xAFx\xE1\x9A\x80", "x"},  // U+202F, U+1680
      {"\r\n\v\f", ""},
      {"", ""},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no space
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(WhiteSpaceTest, InvalidUtf8IsAnOrdinaryCharacter) {
  // A lone continuation byte, a truncated sequence, an overlong encoding of
  // U+0020 and a sequence cut before its end: none is white space, and none
  // swallows the real space next to it.
  EXPECT_EQ(trim(" \xA0 "), "\xA0");
  // The byte C2 announces a two-byte sequence, but a space cannot continue one. The space must be
  // seen on its own and trimmed, leaving the lone lead byte.
  EXPECT_EQ(trim("\xC2 "), "\xC2");
  EXPECT_EQ(trim("\xC0\xA0"), "\xC0\xA0");
  EXPECT_EQ(trim("\xE3\x80"), "\xE3\x80");
  // Going backwards from the end, C2 A0 has to be recognised as one space although another
  // continuation byte stands before it; that stray byte then stops the trimming.
  EXPECT_EQ(trim("x\x80\xC2\xA0"), "x\x80");
  EXPECT_EQ(trim("\xED\xA0\x80"), "\xED\xA0\x80");  // surrogate
  EXPECT_EQ(split_words("a\xFF b\xE2\x80"), (std::vector<std::string_view>{"a\xFF", "b\xE2\x80"}));
  EXPECT_EQ(split_words("\xE2\x80 \xC2\xA0"), (std::vector<std::string_view>{"\xE2\x80"}));
}

TEST(WhiteSpaceTest, SplitWordsDropsRunsOfWhiteSpace) {
  // A run that mixes ASCII and multi-byte spaces counts as one separator, so no empty words appear
  // between or around the real ones.
  EXPECT_EQ(split_words("  min=5 \t max=9\xC2\xA0\xE3\x80\x80type=int  "),
            (std::vector<std::string_view>{"min=5", "max=9", "type=int"}));
  EXPECT_TRUE(split_words("").empty());
  EXPECT_TRUE(split_words(" \xC2\xA0\n").empty());
  EXPECT_EQ(split_words("one"), (std::vector<std::string_view>{"one"}));
}

TEST(ParseNumberTest, AcceptedTexts) {
  struct Case {
    std::string_view input;
    double expected;
  };
  // The last two rows sit at the bottom of the range: the first is the smallest positive double,
  // and the second is just over half of it, so it rounds up instead of to zero.
  const Case cases[] = {
      {"0", 0.0},
      {"42", 42.0},
      {"-3", -3.0},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-.25", -0.25},
      {"+1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+1", 25.0},
      {"007", 7.0},
      {"0.1", 0.1},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"+INF", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = parse_number(c.input);
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(ParseNumberTest, UnderflowGivesSignedZero) {
  const std::optional<double> positive = parse_number("1e-400");
  ASSERT_TRUE(positive.has_value());
  EXPECT_EQ(*positive, 0.0);
  // Negative zero compares equal to 0.0, so the sign has to be read separately.
  EXPECT_FALSE(std::signbit(*positive));
  // Just under half of the smallest positive double, one final digit below the accepted row above,
  // so it rounds to zero and keeps its minus sign.
  const std::optional<double> negative = parse_number("-2.4703282292062327e-324");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(*negative, 0.0);
  EXPECT_TRUE(std::signbit(*negative));
}

TEST(ParseNumberTest, NanInAnyCase) {
  for (const std::string_view s : {"nan"sv, "NaN"sv, "-nan"sv, "+NAN"sv}) {
    const std::optional<double> got = parse_number(s);
    ASSERT_TRUE(got.has_value()) << s;
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(*got)) << s;
  }
}

TEST(ParseNumberTest, LongDigitStringsRoundCorrectly) {
  // 0.1 followed by 400 zeros and a final 1 still rounds to 0.1; a 1 followed
  // by 500 zeros overflows to infinity.
  std::string long_fraction = "0.1" + std::string(400, '0') + "1";
  EXPECT_EQ(parse_number(long_fraction), 0.1);
  EXPECT_EQ(parse_number("1" + std::string(500, '0')), std::numeric_limits<double>::infinity());
  // Leading zeros add length but no magnitude: 302 digits still read as 25.
  EXPECT_EQ(parse_number(std::string(300, '0') + "25"), 25.0);
}

TEST(ParseNumberTest, RejectedTexts) {
  // Surrounding spaces are an error here, so callers have to trim first. The minus in "−1" is not
  // the ASCII hyphen. The last entry is split into two literals because "\xA01" would be read as a
  // single hexadecimal escape.
  const std::string_view rejected[] = {
      "",
      ".",
      "+",
      "-",
      "1e",
      "1e+",
      "e5",
      ".e1",
      "1,5",
      "0x10",
      " 1",
      "1 ",
      "1 0",
      "++1",
      "+-1",
      "nan(1)",
      "infin",
      "in",
      "1%",
      "5m",
      "1.2.3",
      "1-2",
      "−1",
      "1e5.0",
      "infinityx",
      "\xC2\xA0"
      "1",
  };
  for (const std::string_view s : rejected) EXPECT_FALSE(parse_number(s).has_value()) << s;
}

TEST(ParseUnsignedIntegerTest, Table) {
  struct Case {
    std::string_view input;
    std::optional<std::uint64_t> expected;
  };
  // The largest 64-bit value is accepted and the next one gives nothing instead of wrapping to 0.
  // A plus sign is allowed, but a minus sign is refused even for zero.
  const Case cases[] = {
      {"0", 0},
      {"14", 14},
      {"+12", 12},
      {"0007", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-5", std::nullopt},
      {"-0", std::nullopt},
      {"12.0", std::nullopt},
      {" 1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsigned_integer(c.input), c.expected) << c.input;
}

TEST(CountFromNumberTest, Table) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double input;
    std::uint64_t expected;
  };
  // Fractions are cut off, so 2.9 gives 2. Casting NaN, an infinity or 2^64 straight to an
  // unsigned integer is undefined in C++, which is why these rows fix a result of their own: 0 for
  // NaN and negatives, the maximum for anything too large.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {48.0, 48},
      {-3.0, 0},
      {-0.5, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::infinity(), kMax},
      {18446744073709551616.0, kMax},
      {1e30, kMax},
      // The largest double below 2^64 converts exactly.
      {18446744073709549568.0, 18446744073709549568ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(count_from_number(c.input), c.expected) << c.input;
}

TEST(AsciiCaseTest, OnlyAsciiLettersChange) {
  // Bytes outside ASCII are copied unchanged: Ä keeps its case while the B next to it becomes b.
  EXPECT_EQ(ascii_lower("RSI(14) < 30 \xC3\x97 ÄB"), "rsi(14) < 30 \xC3\x97 Äb");
  EXPECT_EQ(ascii_upper("eth/usdt-\xC3\xA4z"), "ETH/USDT-\xC3\xA4Z");
  EXPECT_TRUE(starts_with("condition: x", "condition:"));
  // A text shorter than the prefix is a plain mismatch.
  EXPECT_FALSE(starts_with("cond", "condition:"));
  EXPECT_TRUE(contains("4%", "%"));
  EXPECT_FALSE(contains("4", "%"));
}

// The parser (asset symbols, "2 x atr") and the short-side reversal of
// crossing conditions both rely on this one reading.
TEST(ReplaceAllTest, NonOverlappingLeftToRightAndNeverRescanned) {
  // An empty replacement deletes the needle, a needle may span several bytes, and a text without
  // the needle comes back unchanged.
  const struct {
    const char* text;
    const char* needle;
    const char* replacement;
    const char* expected;
  } cases[] = {
      {"ETH/USDT-PERP", "/", "", "ETHUSDT-PERP"},
      {"aaa", "aa", "b", "ba"},  // the second match would overlap the first
      {"x", "x", "xx", "xx"},    // the replacement holds the needle: not searched again
      {"ema(5) crosses above ema(9)", "crosses above", "crosses below",
       "ema(5) crosses below ema(9)"},
      {"2 \xC3\x97 atr(14)", "\xC3\x97", "*", "2 * atr(14)"},
      {"none here", "zz", "y", "none here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.needle, c.replacement), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tilvarscript_cuda_engine::text
