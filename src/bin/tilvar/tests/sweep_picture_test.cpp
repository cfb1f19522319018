// `tilvar report --sweep`: the picture of an evaluated sweep answer, its page,
// and the documents it refuses.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qjson/reader.h"
#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

const std::string kContract = (kSourceDir / "fixtures/contract.tilvar").string();
const std::string kBars = (kSourceDir / "fixtures/market_bars.json").string();

// The pinned round's universe over its training bars, all of it or its best.
std::string sweep_answer(const ScratchDir& dir, const std::string& name,
                         std::vector<std::string> extra = {}) {
  std::vector<std::string> line = {"sweep", kContract, "--universe", "100",       "--bars",
                                   kBars,   "--to",    "800",        "--fee-bps", "10"};
  line.insert(line.end(), extra.begin(), extra.end());
  const ProcessOutcome outcome = run_tilvar(line);
  EXPECT_TRUE(outcome.exited_with(0)) << outcome.err;
  return dir.write(name, outcome.out);
}

std::size_t count(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(std::distance(
      std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

TEST(SweepPictureTest, ATopAnswerIsTitledWithWhatWasListedAndItsBestOutlined) {
  ScratchDir dir;
  const std::string answer = sweep_answer(dir, "top.json", {"--top", "10"});
  const std::string out = dir.file("top.svg");
  const Value summary = answer_of(run_tilvar({"report", "--sweep", answer, "--out", out}));
  EXPECT_EQ(*summary.find("bestGlobalIndex"), Value::unsigned_integer(64));
  EXPECT_EQ(*summary.find("candidates"), Value::unsigned_integer(10));
  EXPECT_EQ(*summary.find("candidatesEvaluated"), Value::unsigned_integer(100));
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", out}).exited_with(0));
  const std::string svg = read_text(out);
  EXPECT_NE(svg.find(">Quality scores of the 10 best of 100<"), std::string::npos);
  EXPECT_EQ(count(svg, std::regex("id=\"best-cell\"")), 1u);
  EXPECT_NE(svg.find(">best #64: 53.85<"), std::string::npos);

  // One cell per listed (x, y) pair, each holding the best listed score there.
  auto parsed = qjson::read(read_text(answer));
  ASSERT_TRUE(parsed.has_value());
  const std::string x(summary.find("x")->as_string());
  const std::string y(summary.find("y")->as_string());
  std::set<std::pair<double, double>> pairs;
  for (const Value& candidate : parsed->find("candidates")->as_array()) {
    double vx = 0.0, vy = 0.0;
    for (const Value& pair : candidate.find("params")->as_array()) {
      if (pair.as_array()[0].as_string() == x) vx = pair.as_array()[1].number_as_f64();
      if (pair.as_array()[0].as_string() == y) vy = pair.as_array()[1].number_as_f64();
    }
    pairs.emplace(vx, vy);
  }
  const std::size_t heatmap = svg.find("<g id=\"heatmap\">");
  const std::string cells = svg.substr(heatmap, svg.find("</g>", heatmap) - heatmap);
  EXPECT_EQ(count(cells, std::regex("<rect [^>]*stroke=\"#ffffff\"")), pairs.size());
  // The bins of the distribution hold every listed score with a trade.
  std::size_t binned = 0;
  const std::regex bin("class=\"score-bin\"[^>]*><title>(\\d+) with");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bin); it != std::sregex_iterator();
       ++it) {
    binned += std::stoul((*it)[1].str());
  }
  EXPECT_EQ(binned, 10u);
}

TEST(SweepPictureTest, ThePageListsEveryCandidateAndMarksTheBestRow) {
  ScratchDir dir;
  const std::string answer = sweep_answer(dir, "all.json");
  const std::string page = dir.file("all.html");
  const Value summary = answer_of(run_tilvar({"report", "--sweep", answer, "--html", "--x",
                                              "takeProfitPct", "--y", "fast", "--out", page}));
  EXPECT_EQ(*summary.find("x"), Value("takeProfitPct"));
  EXPECT_EQ(*summary.find("y"), Value("fast"));
  const std::string html = read_text(page);
  EXPECT_NE(html.find(">Quality scores of all 100<"), std::string::npos);
  EXPECT_EQ(count(html, std::regex("<tr(?: class=\"best\")?><td data-value=")), 100u);
  EXPECT_NE(html.find("<tr class=\"best\"><td data-value=\"64\">"), std::string::npos);
  EXPECT_NE(html.find("<table class=\"sortable\" id=\"candidates\">"), std::string::npos);

  const std::string message = failure_of(
      run_tilvar({"report", "--sweep", answer, "--x", "fast", "--y", "size", "--out", page}));
  EXPECT_NE(message.find("no sweep parameter is named size"), std::string::npos) << message;
}

// Parameter names are the answer's own text: markup and characters XML
// forbids are written so that the picture stays well-formed.
TEST(SweepPictureTest, NamesWithMarkupAndControlCharactersKeepThePictureWellFormed) {
  ScratchDir dir;
  std::string candidates;
  for (int k = 0; k < 4; ++k) {
    candidates += std::string(k == 0 ? "" : ",") + R"({"globalIndex":)" + std::to_string(k) +
                  R"(,"params":[["<b>&\u0001",)" + std::to_string(k % 2) + R"(.0],["x'\"y",)" +
                  std::to_string(k / 2) + R"(.5]],"qualityScore":)" + std::to_string(k) +
                  R"(.5,"metrics":{"barsProcessed":10,"closedTrades":1,"equityFinal":1.0,)"
                  R"("maxDrawdownPct":0.0,"totalReturnPct":1.0,"winRatePct":100.0}})";
  }
  const std::string answer = dir.write(
      "odd.json", R"({"benchmarkReturnPct":null,"bestGlobalIndex":3,"candidatesEvaluated":4,)"
                  R"("ok":true,"candidates":[)" +
                      candidates + "]}");
  for (const char* out : {"odd.svg", "odd.html"}) {
    std::vector<std::string> line = {"report", "--sweep", answer, "--out", dir.file(out)};
    if (std::string(out) == "odd.html") line.push_back("--html");
    answer_of(run_tilvar(line));
  }
  EXPECT_TRUE(run_program("/usr/bin/xmllint", {"--noout", dir.file("odd.svg")}).exited_with(0));
  const std::string html = read_text(dir.file("odd.html"));
  EXPECT_NE(html.find("<th data-type=\"number\">&lt;b&gt;&amp;\xEF\xBF\xBD</th>"),
            std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST(SweepPictureTest, RefusesEveryDocumentThatIsNotAnEvaluatedAnswerAndWritesNothing) {
  ScratchDir dir;
  const std::string walk_forward =
      run_tilvar({"walk-forward", kContract, "--bars", kBars, "--universe", "10", "--train", "400",
                  "--test", "300"})
          .out;
  const std::string listing =
      run_tilvar({"sweep", kContract, "--universe", "100", "--range", "0:3"}).out;
  const struct {
    std::string name, text, message;
  } cases[] = {
      {"response", pinned_response_text(0), "it is a worker response; draw responses with"},
      {"walk-forward", walk_forward, "it is a walk-forward document; draw it with"},
      {"listing", listing, "it is a listing of candidates without scores; evaluate them"},
      {"array", "[1]", "the document is not a JSON object"},
      {"failed", R"({"ok":false,"candidates":[]})", "its ok is not true"},
      {"empty", R"({"ok":true,"candidates":[],"candidatesEvaluated":0})", "it lists no candidate"},
      {"no-parameters", R"({"ok":true,"candidates":[{"globalIndex":0,"params":[]}]})",
       "its candidates have no parameters"},
      {"other-sets",
       R"({"benchmarkReturnPct":1.0,"bestGlobalIndex":0,"candidatesEvaluated":2,"ok":true,"candidates":[)"
       R"({"globalIndex":0,"params":[["fast",5.0]],"qualityScore":1.0,"metrics":{"barsProcessed":)"
       R"(800,"closedTrades":1,"equityFinal":1.0,"maxDrawdownPct":0.0,"totalReturnPct":1.0,)"
       R"("winRatePct":100.0}},{"globalIndex":1,"params":[["slow",5.0]],"qualityScore":1.0}]})",
       "/candidates/1/params names other parameters than the first candidate's"},
      {"bad-metrics",
       R"({"benchmarkReturnPct":1.0,"bestGlobalIndex":0,"candidatesEvaluated":1,"ok":true,"candidates":[)"
       R"({"globalIndex":0,"params":[["fast",5.0]],"qualityScore":1.0,"metrics":{"closedTrades":-1}}]})",
       "/candidates/0/metrics/barsProcessed is not a whole number"},
  };
  const std::string out = dir.file("refused.svg");
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name + ".json", c.text);
    const std::string message = failure_of(run_tilvar({"report", "--sweep", path, "--out", out}));
    EXPECT_NE(message.find(path + ": not an evaluated tilvar sweep answer: " + c.message),
              std::string::npos)
        << c.name << ": " << message;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
  }

  // The picture never replaces its own answer, and goes with no other input.
  const std::string answer = sweep_answer(dir, "answer.json");
  const std::string before = read_text(answer);
  EXPECT_NE(failure_of(run_tilvar({"report", "--sweep", answer, "--out", answer}))
                .find("is also an input of this command; not overwritten"),
            std::string::npos);
  EXPECT_EQ(read_text(answer), before);
  // Handed to the round's picture as a response, the answer is named as one.
  EXPECT_NE(
      failure_of(run_tilvar({"report", "--out", out, answer}))
          .find("; " + answer + " is a tilvar sweep answer: draw it with tilvar report --sweep " +
                answer + " --out FILE"),
      std::string::npos);
  const ProcessOutcome mixed =
      run_tilvar({"report", "--sweep", answer, "--out", out, slice_path(0)});
  EXPECT_TRUE(mixed.exited_with(2));
  EXPECT_NE(mixed.err.find("report --sweep FILE takes no response files"), std::string::npos);
}

}  // namespace
}  // namespace tilvar::testing
