/*
 * Pins down the text the canonical writer gives for floats, strings, integers and whole documents.
 * Some tests build values directly; others read JSON first, so the kind the reader picks for a
 * number shows in the output. One test sweeps generated doubles and reads each text back instead
 * of comparing it with a listed string.
 */
#include "qjson/canonical_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "qjson/reader.h"

namespace {

using qjson::Value;
using qjson::canonical_json::write;

std::string float_text(double d) {
  std::string out;
  qjson::canonical_json::append_float(d, out);
  return out;
}

// The switch points are tested from both sides: 0.00001 stays fixed while 1e-6 takes an exponent,
// and 1e15 stays fixed while 1e16 does not. Whole numbers in the fixed layout keep ".0", which
// tells them from integers.
TEST(CanonicalJson, FloatLayouts) {
  struct Case {
    double value;
    const char* text;
  };
  // The sum is the double just above the one nearest 0.3, so it needs 17 digits.
  const double point_three = 0.1 + 0.2;
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1900.0, "1900.0"},
      {99.44, "99.44"},
      {99.28999999999999, "99.28999999999999"},
      {7.09975864843122, "7.09975864843122"},
      {point_three, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {1e100, "1e+100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << c.text;
    EXPECT_EQ(write(Value::from_f64(c.value)), c.text) << c.text;
  }
}

// Over many bit patterns: the text reads back as the very same double, always
// shows "." or "e", and uses the exponent layout exactly outside 1e-5 <= |d| < 1e16.
TEST(CanonicalJson, FloatTextRoundTripsAndPicksLayoutByMagnitude) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  int checked = 0;
  for (int i = 0; i < 200000 && checked < 20000; ++i) {
    // Unsigned wrap-around makes the sequence the same on every run. For odd i, state >> 11 keeps
    // 53 bits, which a double holds exactly, and the division leaves magnitudes up to about
    // 9007199.
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Alternate raw bit patterns with values of everyday magnitude.
    double d = (i % 2 == 0) ? std::bit_cast<double>(state)
                            : static_cast<double>(state >> 11) / 1e9 * ((i % 4 == 1) ? 1 : -1);
    // Raw patterns can be NaN or an infinity, which have no number text.
    if (!std::isfinite(d)) continue;
    ++checked;
    std::string text = float_text(d);
    auto back = qjson::read(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(back->kind(), qjson::Kind::Float) << text;
    // Comparing bits catches a lost sign on zero, which == would miss.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as_float()), std::bit_cast<std::uint64_t>(d))
        << text;
    double magnitude = std::fabs(d);
    bool fixed = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    ASSERT_EQ(text.find('e') == std::string::npos, fixed) << text;
    if (fixed) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
    // Exponents carry no leading zero: 1e-6, not 1e-06.
    ASSERT_EQ(text.find("e+0"), std::string::npos) << text;
    ASSERT_EQ(text.find("e-0"), std::string::npos) << text;
  }
  // Fails if the loop ran out of tries before checking enough finite values.
  EXPECT_EQ(checked, 20000);
}

// A literal without fraction or exponent stays an integer as long as it fits 64 bits; "-0" and
// 18446744073709551616 become floats. Keys come out in byte order: B is 0x42, a is 0x61 and é
// starts with 0xC3.
TEST(CanonicalJson, TextOfReadDocuments) {
  struct Case {
    const char* json;
    const char* canonical;
  };
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"1.00", "1.0"},
      {"1e0", "1.0"},
      {"100", "100"},
      {"100.0", "100.0"},
      {"1E2", "100.0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {R"({"b":1,"a":[true,null],"c":{}})", R"({"a":[true,null],"b":1,"c":{}})"},
      {R"({"é":1,"a":2,"B":3})", R"({"B":3,"a":2,"é":1})"},
      {" [ 1 , { \"z\" : [ ] , \"y\" : \"\" } ]\n", R"([1,{"y":"","z":[]}])"},
      // Escapes in the input do not survive: only the characters count.
      {R"("\u00e9\/\u0041\u007f")", "\"\xC3\xA9/A\x7F\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) {
    auto value = qjson::read(c.json);
    ASSERT_TRUE(value.has_value()) << c.json << ": " << value.error();
    EXPECT_EQ(write(*value), c.canonical) << c.json;
  }
}

TEST(CanonicalJson, StringEscapes) {
  struct Case {
    std::string raw;
    const char* written;
  };
  const Case cases[] = {
      {"tab\there", R"("tab\there")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01", R"("\u0001")"},
      {"\x1F", R"("\u001f")"},
      {"\x0B", R"("\u000b")"},
      {"quote\"", R"("quote\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write(Value(c.raw)), c.written) << c.written;
    // Keys follow the same rules.
    std::string member = "{";
    member += c.written;
    member += ":true}";
    EXPECT_EQ(write(qjson::Object{{c.raw, Value(true)}}), member);
  }
}

// Insertion order does not show in the text. 800 as an integer and 800.0 as a float stay apart,
// and NaN and infinity become null.
TEST(CanonicalJson, BuiltDocuments) {
  qjson::Object metrics{
      {"equity", Value::from_f64(std::nan(""))},
      {"loss", Value::from_f64(-std::numeric_limits<double>::infinity())},
      {"count", Value::unsigned_integer(800)},
      {"ratio", Value::from_f64(800.0)},
      {"delta", Value::signed_integer(-3)},
      {"zero", Value::signed_integer(0)},
      {"list", Value(qjson::Array{Value(), Value(false), Value("x")})},
  };
  EXPECT_EQ(write(Value(metrics)),
            R"({"count":800,"delta":-3,"equity":null,"list":[null,false,"x"],"loss":null,)"
            R"("ratio":800.0,"zero":0})");
  EXPECT_EQ(write(Value(qjson::Array{})), "[]");
  EXPECT_EQ(write(Value(qjson::Object{})), "{}");
  EXPECT_EQ(write(Value::signed_integer(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(write(Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
}

// No separator is added, so "1" and "2.5" run together as 12.5.
TEST(CanonicalJson, AppendKeepsWhatTheBufferHeld) {
  std::string out = "prefix:";
  qjson::canonical_json::append(Value::unsigned_integer(1), out);
  qjson::canonical_json::append_float(2.5, out);
  EXPECT_EQ(out, "prefix:12.5");
}

}  // namespace
