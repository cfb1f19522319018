// `tilvar report`: the SVG picture and the HTML page of the pinned round.
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

// Counts matches that do not overlap, as the search resumes after the end of each one: "aa" occurs
// once in "aaa". The needle must not be empty, because its length is what moves the search
// forward.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Gives each test its own scratch directory holding the pinned slice responses, and a helper that
// runs the report command on them.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { responses_ = write_pinned_responses(dir_); }

  // Options go before the files on the command line. An empty file list stands for all pinned
  // responses, so this helper cannot be used to run the command without files.
  ProcessOutcome report(std::vector<std::string> options, std::vector<std::string> files = {}) {
    std::vector<std::string> arguments = {"report"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const std::vector<std::string>& inputs = files.empty() ? responses_ : files;
    arguments.insert(arguments.end(), inputs.begin(), inputs.end());
    return run_tilvar(arguments);
  }

  ScratchDir dir_;
  std::vector<std::string> responses_;
};

TEST_F(ReportTest, TheSvgIsWellFormedNamesTheAxesAndMarksTheBest) {
  const std::string out = dir_.file("round.svg");
  const Value summary = answer_of(report({"--out", out}));
  const std::string svg = read_text(out);
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));

  // The default axes are the two parameters with the most distinct values.
  std::vector<std::pair<std::string, std::set<double>>> values;
  for (int index = 0; index < 3; ++index) {
    Value response = pinned_response(index);
    for (const Value& record : receipt_of(response).find("candidates")->as_array()) {
      const qjson::Array& params = record.find("params")->as_array();
      values.resize(params.size());
      for (std::size_t k = 0; k < params.size(); ++k) {
        values[k].first = params[k].as_array()[0].as_string();
        values[k].second.insert(params[k].as_array()[1].as_float());
      }
    }
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  ASSERT_GE(values.size(), 2u);
  const std::set<std::string> widest = {values[0].first, values[1].first};
  EXPECT_EQ(widest, (std::set<std::string>{std::string(summary.find("x")->as_string()),
                                           std::string(summary.find("y")->as_string())}));
  for (const char* axis : {"x", "y"}) {
    const std::string label = std::string(">").append(summary.find(axis)->as_string()) + "</text>";
    EXPECT_NE(svg.find(label), std::string::npos);
  }

  EXPECT_EQ(occurrences(svg, "id=\"best-cell\""), 1u);
  EXPECT_EQ(occurrences(svg, "id=\"best-point\""), 1u);
  const Value round = answer_of(run_tilvar(round_merge_arguments(responses_)));
  EXPECT_EQ(*summary.find("bestGlobalIndex"), *round.find("bestCandidate")->find("globalIndex"));
  EXPECT_NE(svg.find("best #" + std::to_string(summary.find("bestGlobalIndex")->as_unsigned())),
            std::string::npos);
}

TEST_F(ReportTest, AxesCanBeChosenAndMustExist) {
  const std::string out = dir_.file("chosen.svg");
  const Value summary =
      answer_of(report({"--out", out, "--x", "takeProfitPct", "--y", "rsiThreshold"}));
  EXPECT_EQ(*summary.find("x"), Value("takeProfitPct"));
  EXPECT_EQ(*summary.find("y"), Value("rsiThreshold"));
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));

  // The message names the unknown parameter and lists the available ones in sweep order. The valid
  // --y does not hide the bad --x.
  EXPECT_EQ(failure_of(report({"--out", out, "--x", "volume", "--y", "fast"})),
            "no sweep parameter is named volume (there are fast, slow, rsiThreshold, "
            "takeProfitPct)");
}

TEST_F(ReportTest, OneSliceIsEnoughButTwoCopiesAreNot) {
  const std::string out = dir_.file("slice.svg");
  const Value summary = answer_of(report({"--out", out}, {responses_[1]}));
  EXPECT_EQ(*summary.find("candidates"), Value::unsigned_integer(33));
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));
  // A copy is read and caught by its slice index; one file named twice is
  // refused before anything is read.
  const std::string copy = dir_.write("copy.json", pinned_response_text(1));
  // The copy has its own path, so it passes the check for repeated files. The error blames the
  // second file given, not the first.
  EXPECT_TRUE(failure_of(report({"--out", out}, {responses_[1], copy}))
                  .starts_with(copy + ": check slice-indices failed: "));
  EXPECT_EQ(failure_of(report({"--out", out}, {responses_[1], responses_[1]})),
            responses_[1] + " is the same file as " + responses_[1]);
}

TEST_F(ReportTest, TheHtmlPageHoldsThePictureAndEveryCandidate) {
  const std::string out = dir_.file("round.html");
  answer_of(report({"--html", "--out", out}));
  const std::string page = read_text(out);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(occurrences(page, "<svg "), 1u);
  // One header row and 100 candidate rows. Rows with and without a class are counted separately
  // because neither search string matches the other kind.
  EXPECT_EQ(occurrences(page, "<tr>") + occurrences(page, "<tr class="), 101u);
  // The round's best is also its slice's best; the other two slices' bests are marked too.
  EXPECT_EQ(occurrences(page, "<tr class=\"slice-best best\">"), 1u);
  EXPECT_EQ(occurrences(page, "<tr class=\"slice-best\">"), 2u);
  EXPECT_EQ(occurrences(page, "class=\"slice-best\" fill=\"none\""), 3u);  // and in the picture

  // Cells show integral values as integers and others to four decimals at most,
  // the exact value in the title and in the sort key.
  const std::regex cell(R"re(<td data-value="([^"]*)"( title="([^"]*)")?>([^<]*)</td>)re");
  std::size_t cells = 0;
  std::size_t titled = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    ++cells;
    const std::string shown = m[4];
    // A whole number must lose its fraction, so 3.0 has to appear as 3.
    EXPECT_FALSE(std::regex_match(shown, std::regex(R"(-?\d+\.0)"))) << shown;
    EXPECT_TRUE(std::regex_match(shown, std::regex(R"(null|-?\d+(\.\d{1,4})?)"))) << shown;
    if (m[2].matched) {
      ++titled;
      EXPECT_EQ(m[3], m[1]);
      // Rounding to four decimals moves a value by at most half a unit in the last place, 0.00005.
      // For example, 1.23456 shown as 1.2346 is off by 0.00004.
      EXPECT_NEAR(std::stod(shown), std::stod(m[1]), 5e-5) << shown << " for " << m[1];
    } else if (shown != "null") {
      // A cell without a title has lost nothing to rounding, so its text is the exact value, apart
      // from a dropped ".0": 7 may stand for 7 or 7.0.
      EXPECT_TRUE(m[1] == shown || m[1] == shown + ".0") << shown << " for " << m[1];
    }
  }
  Value first = pinned_response(0);
  const std::size_t params =
      receipt_of(first).find("candidates")->as_array()[0].find("params")->as_array().size();
  // With the four parameters of this round that is 13 cells a row and 1,300 in all. The count also
  // shows that the pattern above matched each cell, so none escaped the checks in the loop.
  EXPECT_EQ(cells, 100u * (2 + params + 1 + 6));  // indices, parameters, score, metrics
  // Makes sure the branch for rounded values ran at least once.
  EXPECT_GT(titled, 0u);
  EXPECT_NE(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);  // nothing is loaded from elsewhere
}

// Replaces every string equal to `from` by `to`, keys left alone.
void rename_strings(Value& value, std::string_view from, const std::string& to) {
  // Only a string equal as a whole is replaced, so longer texts that contain the name stay as they
  // are. Parameter names are elements of [name, value] arrays, not keys, and are therefore
  // reached.
  if (value.is_string() && value.as_string() == from) {
    value = Value(to);
  } else if (value.is_array()) {
    for (Value& element : value.as_array()) rename_strings(element, from, to);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.as_object()) rename_strings(member, from, to);
  }
}

// Characters XML 1.0 forbids in parameter names and the round identity of
// resealed responses (they pass verify) must not reach the picture raw: each
// becomes a visible U+FFFD, and the SVG, and the picture inside the HTML page,
// still parse.
TEST_F(ReportTest, CharactersXmlForbidsAreReplacedVisibly) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string; built from a plain character pointer it would
  // end after "fa". The last three bytes are the UTF-8 form of U+FFFE.
  const std::string name = "fa\0s\x01t\x07\xEF\xBF\xBE"s;
  // This mixes two control characters, which must be replaced, with markup characters, which must
  // be escaped instead.
  const std::string round_id = "TGSR-\x07\x1F<&>"s;
  std::vector<std::string> forged;
  for (int index = 0; index < 3; ++index) {
    Value response = pinned_response(index);
    Value& receipt = receipt_of(response);
    rename_strings(receipt, "fast", name);
    receipt.as_object()["roundId"] = round_id;
    for (Value& record : receipt.as_object()["candidates"].as_array()) {
      // The fingerprint covers the record without its own fingerprint member. That member is
      // therefore removed from a copy, the copy is hashed, and the result is stored in the record.
      qjson::Object addressed = record.as_object();
      addressed.erase("candidateFingerprintSha256");
      record.as_object()["candidateFingerprintSha256"] = qjson::sha256_value(Value(addressed));
      // bestCandidate repeats a full candidate record, so it has to take over the renamed record
      // with its new fingerprint to stay equal to it.
      if (*record.find("globalIndex") == *receipt.find("bestCandidate")->find("globalIndex")) {
        receipt.as_object()["bestCandidate"] = record;
      }
    }
    // Resealing comes after the last edit to the receipt, since a later change would no longer
    // match the seal.
    reseal(response);
    const std::string text = qjson::canonical_json::write(response);
    // If a forged file failed verification, the report could refuse it and the drawing code would
    // never see these characters.
    ASSERT_TRUE(run_tilvar({"verify"}, text).exited_with(0)) << "the forgery must verify";
    forged.push_back(dir_.write("forged-" + std::to_string(index) + ".json", text));
  }
  const std::string svg_path = dir_.file("forged.svg");
  const std::string html_path = dir_.file("forged.html");
  answer_of(report({"--out", svg_path}, forged));
  answer_of(report({"--html", "--out", html_path}, forged));
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", svg_path}).exited_with(0));
  const std::string html = read_text(html_path);
  // An HTML page need not be well-formed XML, so only the picture is cut out, closing tag
  // included, and given to xmllint.
  const std::size_t start = html.find("<svg ");
  const std::size_t end = html.find("</svg>");
  ASSERT_NE(end, std::string::npos);
  const std::string inner =
      dir_.write("inner.svg", html.substr(start, end + std::string("</svg>").size() - start));
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", inner}).exited_with(0));
  for (const std::string& page : {read_text(svg_path), html}) {
    // One replacement for each forbidden character, not for each byte: the three bytes of U+FFFE
    // turn into a single U+FFFD, so the name ends in two of them.
    EXPECT_NE(page.find("fa\xEF\xBF\xBDs\xEF\xBF\xBDt\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE(page.find("TGSR-\xEF\xBF\xBD\xEF\xBF\xBD&lt;&amp;&gt;"), std::string::npos);
    // The cast matters where char is signed: bytes from 0x80 up, as in U+FFFD itself, would be
    // negative and count as below 0x20. Tab, line feed and carriage return are allowed in XML.
    const bool forbidden = std::any_of(page.begin(), page.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
    });
    EXPECT_FALSE(forbidden);
    // U+FFFE has no byte below 0x20, so the scan above cannot find it and it is searched for
    // separately.
    EXPECT_EQ(page.find("\xEF\xBF\xBE"), std::string::npos);
  }
}

}  // namespace
}  // namespace tilvar::testing
