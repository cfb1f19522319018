// Runs the parsing corpus (y_: must be accepted, n_: must be rejected, i_: free
// choice, but never a crash) through the reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "qjson/reader.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// Files whose verdict our rules decide differently from the corpus' naming, or
// where an implementation-defined case must come out one way.
const std::map<std::string, bool, std::less<>> kDecidedHere = {
    // Beyond the double range: rejected ("number out of range").
    {"i_number_huge_exp.json", false},
    {"i_number_neg_int_huge_exp.json", false},
    {"i_number_pos_double_huge_exp.json", false},
    {"i_number_real_neg_overflow.json", false},
    {"i_number_real_pos_overflow.json", false},
    // Below the smallest double: the nearest double, zero.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_real_underflow.json", true},
    // Integers too large for their sub-kind become floats.
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    // Deeper than 127 levels.
    {"i_structure_500_nested_arrays.json", false},
    // A byte-order mark is not JSON white space.
    {"i_structure_UTF-8_BOM_empty_object.json", false},
};

// Strings hold Unicode scalar values as well-formed UTF-8: every file that
// smuggles in ill-formed bytes, a lone or inverted surrogate escape, or UTF-16
// text must be rejected, though the corpus leaves these open.
bool must_reject_string_content(std::string_view name) {
  return name.starts_with("i_string_") || name.starts_with("i_object_key_");
}

TEST(JsonTestSuite, Verdicts) {
  const fs::path dir = qjson_test::parsing_corpus();
  ASSERT_TRUE(fs::is_directory(dir)) << "corpus not found at " << dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") continue;
    ++files;
    auto result = qjson::read(qjson_test::read_file(entry.path()));
    if (auto decided = kDecidedHere.find(name); decided != kDecidedHere.end()) {
      EXPECT_EQ(result.has_value(), decided->second) << name;
    } else if (must_reject_string_content(name)) {
      EXPECT_FALSE(result.has_value()) << name;
    } else if (name.starts_with("y_")) {
      EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(result.has_value()) << name;
    }
    if (!result) {
      EXPECT_TRUE(qjson::is_valid_utf8(result.error())) << name;
    }
  }
  EXPECT_GT(files, 300);
}

}  // namespace
