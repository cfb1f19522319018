// read_events parses whole texts at once where it can and falls back to the
// streaming lexer elsewhere; both ways must feed the same events, bit for bit,
// and end with the same result. Each case here is read both ways and compared.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/json_events.h"
#include "qjson/json_events_reference.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Writes every event as a line (floats by their bits, strings with their
// length) and stops, when asked, at the n-th event.
class Recorder final : public qjson::EventHandler {
 public:
  // The default limit is one no reading reaches, so the recorder runs to the end of the text.
  explicit Recorder(std::size_t stop_at = std::numeric_limits<std::size_t>::max())
      : stop_at_(stop_at) {}

  bool on_null() override { return note("null"); }
  bool on_bool(bool b) override { return note(b ? "true" : "false"); }
  bool on_unsigned(std::uint64_t u) override { return note("u " + std::to_string(u)); }
  bool on_negative(std::int64_t i) override { return note("i " + std::to_string(i)); }
  bool on_float(double d) override {
    // Bits tell neighbouring doubles apart, where std::to_string(d) would round both to six
    // decimals.
    return note("f " + std::to_string(std::bit_cast<std::uint64_t>(d)));
  }
  bool on_string(std::string& s) override {
    // The length keeps the log unambiguous when a string itself holds a line break or looks like
    // another event.
    return note("s " + std::to_string(s.size()) + ":" + s);
  }
  bool on_start_object() override { return note("{"); }
  bool on_key(std::string& key) override {
    return note("k " + std::to_string(key.size()) + ":" + key);
  }
  bool on_end_object() override { return note("}"); }
  bool on_start_array() override { return note("["); }
  bool on_end_array() override { return note("]"); }
  // Names the event count, so an error text built from it differs when two readers stop at
  // different events.
  std::string failure() const override { return "stopped at event " + std::to_string(count_); }

  std::size_t count() const { return count_; }
  std::string log;

 private:
  // Logs before it decides, so the event that stops the reading is in the log too. With stop_at_
  // 3, the third call returns false; a limit of 0 is not met, since the count is already 1 at the
  // first comparison.
  bool note(const std::string& line) {
    log += line;
    log += '\n';
    return ++count_ != stop_at_;
  }

  std::size_t stop_at_;
  std::size_t count_ = 0;
};

// What one reading left behind. The events and the result are compared; the count only sets where
// the later readings stop.
struct Reading {
  std::string events;
  std::string result;  // "ok" or the error text
  std::size_t count = 0;
};

template <class Read>
Reading read_with(Read read, std::string_view text, std::size_t stop_at) {
  Recorder recorder(stop_at);
  const auto done = read(text, recorder);
  return {recorder.log, done ? "ok" : "error: " + done.error(), recorder.count()};
}

// Reads `text` both ways, in full and stopped at a few events, and expects the
// same. Returns the full reading.
Reading expect_same(std::string_view text, const std::string& name) {
  const auto fast = [](std::string_view t, qjson::EventHandler& h) {
    return qjson::read_events(t, h);
  };
  const auto reference = [](std::string_view t, qjson::EventHandler& h) {
    return qjson::read_events_reference(t, h);
  };
  // The reference gives the expected side, including its events before a fault, so refused texts
  // are compared as strictly as accepted ones.
  const Reading full = read_with(reference, text, std::numeric_limits<std::size_t>::max());
  const Reading got = read_with(fast, text, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(got.events, full.events) << name;
  EXPECT_EQ(got.result, full.result) << name;
  // A reading of 9 events is repeated with stops at 1, 4 and 9. Stopping at the last event shows
  // whether a refusal is still reported when nothing is left to feed. A zero, from a text with one
  // event or none, would not stop the recorder and would only repeat the full reading.
  for (std::size_t stop : {std::size_t{1}, full.count / 2, full.count}) {
    if (stop == 0) continue;
    const Reading want = read_with(reference, text, stop);
    const Reading stopped = read_with(fast, text, stop);
    EXPECT_EQ(stopped.events, want.events) << name << ", stopped at " << stop;
    EXPECT_EQ(stopped.result, want.result) << name << ", stopped at " << stop;
  }
  return full;
}

// For example, nested(2, "[", "1", "]") gives "[[1]]".
std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// json is a std::string because some cases hold a NUL byte or are put together at run time.
struct Case {
  const char* name;
  std::string json;
};

// Malformed and borderline texts matter as much as good ones: where the tree parser declines them,
// the fall-back must still give the lexer's events and error.
TEST(ReadEventsFastPath, FeedsWhatTheStreamingLexerFeeds) {
  // Some cases aim at one decision. 9007199254740993 lies midway between two doubles, so the tie
  // goes to the even one, 9007199254740992, unless a later digit breaks it, as the 1 after 800
  // zeros does. In "2026-0" the scan for minus zero sees "-0" before a quote and leaves the whole
  // text to the streaming lexer, though no such number is there.
  const Case cases[] = {
      // Numbers: sub-kinds, the int64 and uint64 edges, -0, integers beyond
      // their sub-kind, underflow, subnormals, overflow and malformed literals.
      {"integers", "[0,1,-1,9223372036854775807,9223372036854775808,18446744073709551615]"},
      {"int64 edge", "[-9223372036854775808,-9223372036854775809]"},
      {"beyond uint64", "[18446744073709551616,123456789012345678901234567890]"},
      {"minus zero", "[-0,0,-0.0,0.0,-0e5,0E-3]"},
      {"minus zero alone", "-0"},
      {"minus zero in a string only", R"(["2026-0", 0, "x-0"])"},
      {"floats",
       "[1.5,-2.25e3,1E+2,0.1,3.141592653589793238462643383279,1e-7,2.2250738585072014e-308]"},
      {"underflow", "[1e-400,-1e-400,1e-320,4.9e-324,2.4e-324,2.2250738585072011e-308]"},
      {"overflow", "[1.7976931348623157e308,1.7976931348623159e308]"},
      {"huge exponents", "[1e400]"},
      {"huge negative exponent", "[0.5e-99999999999999999999]"},
      // Halfway between two doubles until the last of 800 digits decides.
      {"halfway, decided late", "[9007199254740993." + std::string(800, '0') + "1]"},
      {"halfway, even", "[9007199254740993.0,9007199254740995.0]"},
      {"long mantissa",
       "[0.000000000000000000000000000000000000001234567890123456789012345678901]"},
      {"leading zeros", "[01]"},
      {"bare minus", "[-]"},
      {"dot without fraction", "[1.]"},
      {"fraction without integer", "[.5]"},
      {"exponent without digits", "[1e]"},
      {"plus sign", "[+1]"},
      // Strings: escapes of every kind, surrogates, control bytes, UTF-8.
      {"escapes", R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\uD83D\uDE00"])"},
      {"escaped NUL", R"(["a\u0000b"])"},
      {"lone high surrogate", R"(["\uD800"])"},
      {"lone low surrogate", R"(["\uDC00"])"},
      {"reversed surrogates", R"(["\uDC00\uD800"])"},
      {"high surrogate then letter", R"(["\uD800\u0041"])"},
      {"unknown escape", R"(["\x"])"},
      {"short unicode escape", R"(["\u12"])"},
      {"control byte", "[\"a\x01\"]"},
      {"tab in string", "[\"a\tb\"]"},
      {"DEL in string", "[\"a\x7F\"]"},
      {"two-byte UTF-8", "[\"\xC3\xA9\"]"},
      {"overlong form", "[\"\xC0\x80\"]"},
      {"overlong three bytes", "[\"\xE0\x80\xAF\"]"},
      {"encoded surrogate", "[\"\xED\xA0\x80\"]"},
      {"beyond U+10FFFF", "[\"\xF4\x90\x80\x80\"]"},
      {"truncated sequence", "[\"\xE2\x82\"]"},
      {"lone continuation byte", "[\"\x80\"]"},
      {"invalid byte outside strings", "[1,\xFF]"},
      {"byte-order mark inside a string", "[\"\xEF\xBB\xBF\"]"},
      // Structure.
      {"empty", ""},
      {"white space only", " \t\r\n"},
      {"other white space", "\f[1]"},
      {"byte-order mark", "\xEF\xBB\xBF[1]"},
      {"NUL after the value", std::string("1\0x", 3)},
      {"scalar at the top", "\"alone\""},
      {"literals at the top", "true"},
      {"null at the top", " null "},
      {"trailing content", "[1] 2"},
      {"trailing comma", "[1,]"},
      {"truncated literal", "[tru]"},
      {"literal run on", "[truex]"},
      {"missing colon", R"({"a" 1})"},
      {"unclosed", R"({"a":[1,2)"},
      {"duplicate keys", R"({"a":1,"b":[true,false,null],"a":{"a":"x"}})"},
      {"empty containers", R"([{},[],{"":""}])"},
      {"arrays 127 deep", nested(127, "[", "", "]")},
      {"arrays 128 deep", nested(128, "[", "", "]")},
      {"arrays 129 deep after a value", "[1," + nested(128, "[", "", "]") + "]"},
      {"objects 127 deep", nested(127, "{\"k\":", "1", "}")},
      {"objects 128 deep", nested(128, "{\"k\":", "1", "}")},
      {"beyond the parser's own bound", nested(2000, "[", "", "]")},
      {"too deep and then broken", nested(200, "[", "", "]") + "x"},
  };
  // Mismatches do not end the loop, so one run can show several failing cases by name.
  for (const Case& c : cases) expect_same(c.json, c.name);
  // This view has a null data pointer, unlike the "" case, and must not reach the parser.
  expect_same(std::string_view(), "no text at all");
}

TEST(ReadEventsFastPath, FeedsWhatTheStreamingLexerFeedsOnTheParsingCorpusAndFixtures) {
  const fs::path source(TILVAR_SOURCE_DIR);
  std::vector<fs::path> files;
  // Corpus files are taken whatever their extension; fixtures only when they end in .json.
  for (const auto& entry : fs::directory_iterator(qjson_test::parsing_corpus())) {
    files.push_back(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(source / "fixtures")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Without this floor, directories with few files in them would let the test pass having compared
  // almost nothing.
  ASSERT_GT(files.size(), 300u);
  std::size_t accepted = 0;
  for (const fs::path& file : files) {
    const std::string text = qjson_test::read_file(file);
    if (expect_same(text, file.filename().string()).result == "ok") ++accepted;
  }
  // Refused texts alone would mostly compare error messages, so enough documents must read to the
  // end.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
