// `tilvar report`: the SVG picture and the HTML page of the pinned round.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar_cli::testing {
namespace {

using qjson::Value;

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int index = 0; index < 3; ++index) {
      responses_.push_back(
          dir_.write("response-" + std::to_string(index) + ".json", pinned_response_text(index)));
    }
  }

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
  std::vector<std::string> merge = {"round", "merge"};
  merge.insert(merge.end(), responses_.begin(), responses_.end());
  const Value round = answer_of(run_tilvar(merge));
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

  EXPECT_EQ(failure_of(report({"--out", out, "--x", "volume", "--y", "fast"})),
            "no sweep parameter is named volume (there are fast, slow, rsiThreshold, "
            "takeProfitPct)");
}

TEST_F(ReportTest, OneSliceIsEnoughButTwoCopiesAreNot) {
  const std::string out = dir_.file("slice.svg");
  const Value summary = answer_of(report({"--out", out}, {responses_[1]}));
  EXPECT_EQ(*summary.find("candidates"), Value::unsigned_integer(33));
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));
  EXPECT_TRUE(failure_of(report({"--out", out}, {responses_[1], responses_[1]}))
                  .starts_with(responses_[1] + ": check slice-indices failed: "));
}

TEST_F(ReportTest, TheHtmlPageHoldsThePictureAndEveryCandidate) {
  const std::string out = dir_.file("round.html");
  answer_of(report({"--html", "--out", out}));
  const std::string page = read_text(out);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_EQ(occurrences(page, "<svg "), 1u);
  EXPECT_EQ(occurrences(page, "<tr>") + occurrences(page, "<tr class=\"best\">"), 101u);
  EXPECT_EQ(occurrences(page, "<tr class=\"best\">"), 1u);
  EXPECT_NE(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);  // nothing is loaded from elsewhere
}

}  // namespace
}  // namespace tilvar_cli::testing
