/*
 * Feeds literal documents to qjson::read and qjson::read_events and pins down what comes back: the
 * value, the kind of a number, or the error text with its position. The tables of cases are walked
 * by loops in which a failed ASSERT leaves the whole test, so later cases go unchecked, while a
 * failed EXPECT goes on to the next check. Whole values are compared through
 * canonical_json::write, which turns them into one exact text. The tests of Value build their
 * operands with the reader too, so a change in reading can make them fail as well.
 */
#include "qjson/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/json_events.h"
#include "qjson/value.h"

namespace {

using qjson::Kind;
using qjson::Value;

// Opening bracket number i, counted from 0, sits at byte i. The 128th is therefore at byte 127,
// the offset that Rejects expects for the first level too many.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each level adds the five bytes {"k":, so the 128th brace opens at byte 127 * 5 = 635. Unlike an
// array, the innermost member needs a value, hence the 1.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  text += "1";
  return text + std::string(depth, '}');
}

struct AcceptCase {
  const char* name;
  std::string json;
  // With nullptr only acceptance is checked; otherwise the value written canonically must equal
  // this text byte for byte.
  const char* canonical;
};

// 127 levels is the deepest nesting accepted; Rejects holds the matching cases with 128. For
// duplicate keys the later value replaces the earlier one whole: {"x":1} followed by [2] leaves
// [2], with nothing merged.
TEST(Reader, Accepts) {
  const AcceptCase cases[] = {
      {"arrays nested 127 deep", nested_arrays(127), nullptr},
      {"objects nested 127 deep", nested_objects(127), nullptr},
      {"JSON white space around", " \t\n\r[1]\r\n\t ", "[1]"},
      {"last duplicate wins", R"({"a":1,"b":0,"a":2})", R"({"a":2,"b":0})"},
      {"duplicate replaces a container", R"({"a":{"x":1},"a":[2]})", R"({"a":[2]})"},
      {"duplicate inside a nested object", R"([{"k":true,"k":false}])", R"([{"k":false}])"},
      {"empty key", R"({"":1})", R"({"":1})"},
      {"escaped NUL in a key", R"({"a\u0000b":1})", "{\"a\\u0000b\":1}"},
      {"underflow reads as zero", "1e-400", "0.0"},
      {"surrogate pair", R"("\ud834\udd1e")", "\"\xF0\x9D\x84\x9E\""},
      {"raw U+10FFFF", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},
  };
  for (const AcceptCase& c : cases) {
    auto value = qjson::read(c.json);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(value.has_value()) << c.name << ": " << value.error();
    if (c.canonical != nullptr) {
      EXPECT_EQ(qjson::canonical_json::write(*value), c.canonical) << c.name;
    }
  }
}

// The kind follows from the spelling and the range: a fraction or exponent gives Float even for a
// whole number such as 1e2, and an integer outside 64 bits falls back to Float. -0 is a Float
// because an integer zero could not keep its sign.
TEST(Reader, NumberSubKinds) {
  struct Case {
    const char* json;
    Kind kind;
    double as_double;
  };
  // Next to the 64-bit limits the kind is what tells the cases apart: 18446744073709551615 and
  // 18446744073709551616 both round to the double 2^64, and -9223372036854775808 and
  // -9223372036854775809 both to -2^63.
  const Case cases[] = {
      {"0", Kind::Unsigned, 0.0},
      {"18446744073709551615", Kind::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", Kind::Float, 18446744073709551616.0},
      {"-1", Kind::Negative, -1.0},
      {"-9223372036854775808", Kind::Negative, -9223372036854775808.0},
      {"-9223372036854775809", Kind::Float, -9223372036854775809.0},
      {"-0", Kind::Float, -0.0},
      {"0.0", Kind::Float, 0.0},
      {"1e2", Kind::Float, 100.0},
      {"100000000000000000000000000000", Kind::Float, 1e29},
  };
  for (const Case& c : cases) {
    auto value = qjson::read(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    EXPECT_EQ(value->kind(), c.kind) << c.json;
    EXPECT_EQ(value->number_as_f64(), c.as_double) << c.json;
    // -0.0 == 0.0 holds for doubles, so the comparison above would miss a lost sign; signbit
    // catches it.
    EXPECT_EQ(std::signbit(value->number_as_f64()), std::signbit(c.as_double)) << c.json;
  }
  // The doubles above cannot show a limit that is off by one, so both limits are also read back as
  // integers. Dereferencing unchecked is fine here, as the loop has already asserted that these
  // two texts are accepted.
  EXPECT_EQ(qjson::read("-9223372036854775808")->as_negative(), INT64_MIN);
  EXPECT_EQ(qjson::read("18446744073709551615")->as_unsigned(), UINT64_MAX);
}

struct RejectCase {
  const char* name;
  std::string json;
  const char* fragment;  // expected in the description
};

// Bytes count from 0, lines and columns from 1: in "1 2" the second value is at byte 2 and the
// test expects column 3.
TEST(Reader, Rejects) {
  // In the mixed case the prefix is 9 bytes long and opens two levels; the bracket inside its key
  // must not count. 126 arrays follow, so level 128 opens at byte 9 + 125 = 134. Texts holding a
  // NUL are built with an explicit length, since construction from a plain literal would stop at
  // the NUL. The no-break space is split from the 1 because a hex escape would otherwise swallow
  // that digit.
  const RejectCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte 0"},
      {"byte-order mark alone", "\xEF\xBB\xBF", "byte 0"},
      {"arrays nested 128 deep", nested_arrays(128), "byte 127"},
      {"objects nested 128 deep", nested_objects(128), "byte 635"},
      {"128 levels mixing both", "[{\"a\\\"[\":" + nested_arrays(126) + "}]", "byte 134"},
      {"float beyond the double range", "1e400", "number out of range at byte 0"},
      {"negative float beyond the range", "[0,-1e400]", "number out of range at byte 3"},
      {"integer beyond the double range", std::string("[").append(400, '9').append("]"),
       "number out of range at byte 1"},
      {"NaN", "NaN", "line 1"},
      {"Infinity", "[Infinity]", "line 1"},
      {"-Infinity", "-Infinity", "line 1"},
      {"trailing value", "1 2", "line 1, column 3"},
      {"trailing bracket", "[1]]", "line 1"},
      {"NUL after the value", std::string("{}\0", 3), "byte 2"},
      {"NUL then more text", std::string("[1]\0[2]", 7), "byte 3"},
      {"NUL inside a string", std::string("\"a\0\"", 4), "byte 2"},
      {"second document on a new line", "{}\n{}", "line 2"},
      {"empty text", "", "line 1"},
      {"white space only", "  ", "line 1"},
      {"lone high surrogate", R"("\ud800")", "surrogate"},
      {"lone low surrogate", R"("\udc00")", "surrogate"},
      {"form feed before", "\f1", "line 1"},
      {"vertical tab after", "1\v", "line 1"},
      {"no-break space before",
       "\xC2\xA0"
       "1",
       "line 1"},
      {"ill-formed UTF-8 in a string", "[\"\xFF\"]", "line 1"},
      {"encoded surrogate in a string", "\"\xED\xA0\x80\"", "line 1"},
      {"overlong form in a string", "\"\xC0\xAF\"", "line 1"},
      {"raw control character in a string", "\"a\tb\"", "line 1"},
      {"comment", "[1] // note", "line 1"},
      {"single quotes", "['a']", "line 1"},
      {"leading zero", "01", "line 1"},
      {"trailing comma", "[1,]", "line 1"},
  };
  for (const RejectCase& c : cases) {
    auto value = qjson::read(c.json);
    ASSERT_FALSE(value.has_value()) << c.name;
    // Only a fragment is searched for, so the wording around it may change without breaking the
    // test.
    EXPECT_NE(value.error().find(c.fragment), std::string::npos) << c.name << ": " << value.error();
    // Descriptions are embedded in JSON error documents.
    EXPECT_TRUE(qjson::is_valid_utf8(value.error())) << c.name << ": " << value.error();
  }
}

TEST(Reader, ErrorQuotingCutCharacterStaysUtf8) {
  // The lexer stops at the first byte of "é", which alone is not UTF-8.
  auto value = qjson::read("[\xC3\xA9]");
  ASSERT_FALSE(value.has_value());
  // The offending byte has to appear spelled out in ASCII; copied raw into the message it would
  // make the description ill-formed UTF-8.
  EXPECT_NE(value.error().find("<0xC3>"), std::string::npos) << value.error();
  EXPECT_TRUE(qjson::is_valid_utf8(value.error()));
}

// A handler that stops reading is heard: its own failure is the result.
TEST(Reader, HandlerStopEndsReadingWithItsFailure) {
  // Accepts each event except a string value, so reading can end early at one known place.
  class StopAtString final : public qjson::EventHandler {
   public:
    bool on_null() override { return true; }
    bool on_bool(bool) override { return true; }
    bool on_unsigned(std::uint64_t) override { return true; }
    bool on_negative(std::int64_t) override { return true; }
    bool on_float(double) override { return true; }
    bool on_string(std::string&) override { return false; }
    bool on_start_object() override { return true; }
    bool on_key(std::string&) override { return true; }
    bool on_end_object() override { return true; }
    bool on_start_array() override { return true; }
    bool on_end_array() override { return true; }
    std::string failure() const override { return "no strings here"; }
  };
  StopAtString handler;
  // The key "k" arrives through on_key and not on_string, so this document passes although it
  // contains a quoted string.
  EXPECT_TRUE(qjson::read_events("[1,{\"k\":null}]", handler).has_value());
  // The array is left unclosed on purpose: a reader that went on after the refusal would meet the
  // end of the text and report a syntax error instead of the handler's failure.
  auto stopped = qjson::read_events("[1,\"s\"", handler);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "no strings here");
}

// Refusing duplicates names the key by its pointer and the byte where it is
// given the second time; nested containers, escaped keys and white space must
// not throw the path or the offset off.
TEST(Reader, RejectsDuplicateKeysWithPathAndOffset) {
  using namespace std::string_literals;
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  };
  // The offset is that of the second key's opening quote: in {"a":1,"a":2} it is byte 7. In the
  // path a slash within a key becomes ~1 and a tilde ~0, while array elements appear by index. The
  // s suffix keeps the NUL in the expected text. Keys repeat only within one object, and they are
  // compared exactly, so "a", "A" and "a " are three keys.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key at /a, byte 7"},
      {R"({"receipt":{"fake":1},"receipt":{}})", "duplicate key at /receipt, byte 22"},
      {R"({"r":{"sliceIndex":7,"sliceIndex":0}})", "duplicate key at /r/sliceIndex, byte 21"},
      {R"([0,{"x":[{},{"k":1, "k" :2}]}])", "duplicate key at /1/x/1/k, byte 20"},
      {R"({"a/b":{"~":0,"~":1}})", "duplicate key at /a~1b/~0, byte 14"},
      {R"({"\"":[":"],"\"":0})", "duplicate key at /\", byte 12"},
      {R"({"a\u0000":1,"a\u0000":2})", "duplicate key at /a\0, byte 13"s},
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", ""},
      {R"({"a":1,"A":2,"a ":3})", ""},
  };
  const qjson::ReadOptions reject{.duplicate_keys = qjson::DuplicateKeys::Reject};
  for (const Case& c : cases) {
    auto value = qjson::read(c.json, reject);
    if (c.error.empty()) {
      EXPECT_TRUE(value.has_value()) << c.json << ": " << value.error();
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.json;
    EXPECT_EQ(value.error(), c.error) << c.json;
    // The worker's rule is untouched: the later member wins.
    EXPECT_TRUE(qjson::read(c.json).has_value()) << c.json;
  }
  // The repeat is refused as its key is read, before the text after it, which
  // here is no colon: the offset still names the key.
  auto cut = qjson::read(R"({"a":1,"b":{"c":[{"d":0,"d"a":2})", reject);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "duplicate key at /b/c/0/d, byte 24");
}

// Arrays are read with their exact sizes, strings up to 14 bytes sit in the
// value itself; neither may change what a document reads as or how copies and
// moves behave.
TEST(Value, StorageKeepsContent) {
  // 14 bytes is the longest string kept inside the value and 15 the shortest kept outside, so the
  // pair covers both sides of the limit.
  const std::string fourteen(14, 'x');
  const std::string fifteen(15, 'y');
  // The text is written in canonical form from the start, without white space, so that reading and
  // writing it must give back the same bytes.
  std::string text = "[\"";
  text.append(fourteen).append("\",\"").append(fifteen);
  text.append("\",\"\",[],{},[[],[1,[2,3]]],{\"k\":[]}]");
  auto read = qjson::read(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(qjson::canonical_json::write(*read), text);
  const qjson::Array& items = read->as_array();
  ASSERT_EQ(items.size(), 7U);
  EXPECT_EQ(items.capacity(), 7U);
  EXPECT_EQ(items[0].as_string(), fourteen);
  EXPECT_EQ(items[1].as_string(), fifteen);

  Value copy = *read;
  Value moved = std::move(copy);
  EXPECT_TRUE(copy.is_null());  // NOLINT(bugprone-use-after-move): the moved-from state is null
  EXPECT_EQ(moved, *read);
  // Elements 3 and 4 are the empty array and the empty object; growing them in the moved value
  // would show up in *read if the copy shared storage with it.
  moved.as_array()[3].as_array().push_back(Value(fifteen));
  moved.as_array()[4].as_object().emplace("e", Value(fourteen));
  EXPECT_FALSE(moved == *read);
  EXPECT_EQ(qjson::canonical_json::write(*read), text);  // the copy shared nothing
  Value assigned;
  assigned = moved;
  const Value& alias = assigned;
  assigned = alias;  // assigning a value to itself keeps it
  EXPECT_EQ(assigned, moved);
  EXPECT_EQ(Value(std::string_view(fifteen)), Value(fifteen));
  EXPECT_FALSE(Value(fourteen) == Value(fifteen));
  EXPECT_FALSE(Value(qjson::Array{}) == Value(qjson::Object{}));
}

// Numbers are equal only if their kinds match, so 800 and 800.0 differ, but two floats compare by
// value: 0.0 equals -0.0, and 1.0 equals 1.00. Member order does not matter, element order does.
TEST(Value, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"800", "800", true},
      {"800", "800.0", false},
      {"0", "0.0", false},
      {"-1", "-1.0", false},
      {"0.0", "-0.0", true},
      {"1.0", "1.00", true},
      {"-0", "0.0", true},
      {"\"a\"", "\"a\"", true},
      {"null", "false", false},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"a":1.0})", false},
      {R"({"a":[{}]})", R"({"a":[{}]})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*qjson::read(c.a) == *qjson::read(c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Value, StringAt) {
  auto doc = qjson::read(R"({"a":5,"b":"x","n":null,"c":{"d/e":"slash","f~g":"tilde","~1":"t1"},
                             "arr":["zero","one"],"":"empty key"})");
  ASSERT_TRUE(doc.has_value());
  struct Case {
    const char* pointer;
    const char* found;  // nullptr: fails
  };
  // "~01" must decode to the key "~1": turning ~0 into ~ first and then ~1 into a slash would look
  // up "/" instead. "/" names the member with the empty key, whereas "" names the whole document,
  // which is no string. An index with a leading zero, such as 01, does not resolve.
  const Case cases[] = {
      {"/b", "x"},          {"/a", nullptr},      {"/n", nullptr},      {"/missing", nullptr},
      {"/c/d~1e", "slash"}, {"/c/f~0g", "tilde"}, {"/c/~01", "t1"},     {"/c/d/e", nullptr},
      {"/arr/0", "zero"},   {"/arr/1", "one"},    {"/arr/01", nullptr}, {"/arr/2", nullptr},
      {"/arr/-1", nullptr}, {"/", "empty key"},   {"", nullptr},        {"b", nullptr},
      {"/b/0", nullptr},
  };
  for (const Case& c : cases) {
    auto found = qjson::string_at(*doc, c.pointer);
    if (c.found != nullptr) {
      ASSERT_TRUE(found.has_value()) << c.pointer;
      EXPECT_EQ(*found, c.found) << c.pointer;
    } else {
      ASSERT_FALSE(found.has_value()) << c.pointer;
      // A missing member, a value of another kind and a malformed pointer all give this same
      // message.
      EXPECT_EQ(found.error(), "missing string at " + std::string(c.pointer));
    }
  }
}

TEST(Value, MergeObject) {
  struct Case {
    const char* body;
    const char* extension;
    const char* result;  // canonical text, or the failure message
  };
  // On a shared key the extension's value wins, as b becomes 3. With both arguments wrong, "[]"
  // and "7", the message names the body, so the body is checked first.
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      {R"({})", R"({"x":{"y":[]}})", R"({"x":{"y":[]}})"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {"[]", R"({"a":1})", "receipt body must be an object"},
      {"[]", "7", "receipt body must be an object"},
      {R"({"a":1})", "null", "receipt extension must be an object"},
  };
  for (const Case& c : cases) {
    auto merged = qjson::merge_object(*qjson::read(c.body), *qjson::read(c.extension));
    std::string got = merged ? qjson::canonical_json::write(*merged) : merged.error();
    EXPECT_EQ(got, c.result) << c.body << " + " << c.extension;
  }
}

TEST(Utf8, Validity) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The cases sit on both sides of each limit: ED 9F BF is U+D7FF, the last code point before the
  // surrogates, and ED A0 80 would be U+D800. The literal with ASCII runs is split after \xA9
  // because the d that follows is a hex digit and would join the escape.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"lone continuation", "a\x80", false},
      {"truncated at the end", "\xE2\x82", false},
      {"truncated before ASCII", "\xE2\x82z", false},
      {"FF", "\xFF", false},
      {"sequences between ASCII runs",
       "abc\xC3\xA9"
       "defgh\xE2\x82\xACij",
       true},
      {"bad byte after an ASCII run", "abcdefgh\xC3\xA9ijklmnop\xFF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(qjson::is_valid_utf8(c.bytes), c.valid) << c.name;
}

}  // namespace
