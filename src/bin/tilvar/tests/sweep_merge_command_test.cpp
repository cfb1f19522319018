// `tilvar sweep merge` as a process: answers of 3 and 7 pieces, equal and
// unequal, merge to the one-call answer byte for byte, with --top 10 and with
// the full list; each mix-up and forgery is refused by the check that names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_test_support.h"

namespace tilvar {
namespace {

using qjson::Value;
using testing::kSourceDir;
using testing::run_tilvar;
using testing::ScratchDir;

const std::string kContract = (kSourceDir / "fixtures/contract.tilvar").string();
const std::string kBars = (kSourceDir / "fixtures/market_bars.json").string();
constexpr std::uint64_t kUniverse = 2000;

std::vector<std::string> sweep_line(const std::string& contract, std::uint64_t start,
                                    std::uint64_t end, std::optional<std::uint64_t> top,
                                    const std::string& to = "800", const std::string& fee = "10") {
  std::vector<std::string> line = {"sweep",      contract,
                                   "--universe", std::to_string(kUniverse),
                                   "--range",    std::to_string(start) + ":" + std::to_string(end),
                                   "--bars",     kBars,
                                   "--to",       to,
                                   "--fee-bps",  fee,
                                   "--threads",  "2"};
  if (top) {
    line.push_back("--top");
    line.push_back(std::to_string(*top));
  }
  return line;
}

// The answers of the pieces cut at `cuts`, as files in `dir`.
std::vector<std::string> piece_files(const ScratchDir& dir, const std::vector<std::uint64_t>& cuts,
                                     std::optional<std::uint64_t> top,
                                     const std::string& prefix = "piece-") {
  std::vector<std::string> files;
  for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
    const ProcessOutcome piece = run_tilvar(sweep_line(kContract, cuts[k], cuts[k + 1], top));
    EXPECT_EQ(piece.exit_status, 0) << piece.err;
    files.push_back(dir.write(prefix + std::to_string(k) + ".json", piece.out));
  }
  return files;
}

TEST(SweepMergeCommandTest, PiecesMergeToTheOneCallAnswerByteForByte) {
  const std::vector<std::vector<std::uint64_t>> splits = {
      {0, 667, 1334, 2000},                        // three, equal
      {0, 90, 1711, 2000},                         // three, unequal
      {0, 286, 572, 858, 1144, 1430, 1716, 2000},  // seven, equal
      {0, 1, 40, 41, 900, 1500, 1999, 2000},       // seven, unequal
  };
  ScratchDir dir;
  for (const std::optional<std::uint64_t> top :
       {std::optional<std::uint64_t>(10), std::optional<std::uint64_t>()}) {
    const ProcessOutcome one = run_tilvar(sweep_line(kContract, 0, kUniverse, top));
    ASSERT_EQ(one.exit_status, 0) << one.err;
    for (const auto& cuts : splits) {
      SCOPED_TRACE((top ? "--top 10, " : "full list, ") + std::to_string(cuts.size() - 1) +
                   " pieces from " + std::to_string(cuts[1]));
      std::vector<std::string> merge = {"sweep", "merge"};
      for (const std::string& file : piece_files(dir, cuts, top)) merge.push_back(file);
      std::reverse(merge.begin() + 2, merge.end());
      const ProcessOutcome merged = run_tilvar(merge);
      EXPECT_EQ(merged.err, "");
      EXPECT_EQ(merged.out, one.out);
    }
  }
}

// An answer file edited: `edit` changes the parsed answer, which is sealed
// again when `reseal` is set.
std::string edited(const ScratchDir& dir, const std::string& file, const std::string& name,
                   const std::function<void(Value&)>& edit, bool reseal) {
  Value answer = *qjson::read(testing::read_text(file));
  edit(answer);
  if (reseal) seal_sweep_answer(answer);
  return dir.write(name, qjson::canonical_json::write(answer) + "\n");
}

TEST(SweepMergeCommandTest, EachMixUpAndForgeryIsRefusedByItsCheck) {
  ScratchDir dir;
  const std::vector<std::string> top = piece_files(dir, {0, 700, 1400, 2000}, 10);
  const std::vector<std::string> full =
      piece_files(dir, {0, 700, 1400, 2000}, std::nullopt, "full-");
  const std::string foreign_contract =
      dir.write("foreign.tilvar", testing::read_text(kContract) + "\n# another contract\n");
  const auto other = [&](std::vector<std::string> line, const std::string& name) {
    const ProcessOutcome piece = run_tilvar(std::move(line));
    EXPECT_EQ(piece.exit_status, 0) << piece.err;
    return dir.write(name, piece.out);
  };
  const std::string overlapping = other(sweep_line(kContract, 650, 1400, 10), "overlap.json");
  const std::string foreign = other(sweep_line(foreign_contract, 700, 1400, 10), "foreign.json");
  const std::string other_bars = other(sweep_line(kContract, 700, 1400, 10, "700"), "bars.json");
  const std::string other_fee = other(sweep_line(kContract, 700, 1400, 10, "800", "5"), "fee.json");
  const std::string other_top = other(sweep_line(kContract, 700, 1400, 9), "top.json");
  const std::string listing =
      other({"sweep", kContract, "--universe", "2000", "--range", "700:1400"}, "listing.json");
  const std::string tampered = edited(
      dir, top[1], "tampered.json",
      [](Value& a) { a.as_object()["feeBps"] = Value::from_f64(0.0); }, false);
  // One candidate's metrics forged and the answer sealed again: only
  // evaluating it again tells.
  const auto forge = [](Value& a) {
    Value& metrics = a.as_object().at("candidates").as_array()[4].as_object().at("metrics");
    metrics.as_object()["equityFinal"] = Value::from_f64(99999.0);
  };
  const std::string forged_top = edited(dir, top[1], "forged-top.json", forge, true);
  const std::string forged_full = edited(dir, full[1], "forged-full.json", forge, true);
  const std::string link = (dir.path() / "link.json").string();
  std::filesystem::create_symlink(top[1], link);
  const std::vector<std::string> recompute = {"--contract", kContract, "--bars",    kBars,
                                              "--to",       "800",     "--fee-bps", "10"};
  const auto with = [](std::vector<std::string> line, const std::vector<std::string>& more) {
    line.insert(line.end(), more.begin(), more.end());
    return line;
  };

  const struct {
    const char* name;
    std::vector<std::string> line;
    std::string message;  // a part of the error document's message
  } cases[] = {
      {"overlapping ranges",
       {"sweep", "merge", top[0], overlapping, top[2]},
       "check sweep-ranges failed: its range [650, 1400) overlaps [0, 700) of " + top[0]},
      {"a gap",
       {"sweep", "merge", top[0], top[2]},
       "sweep: check sweep-ranges failed: the answers leave [700, 1400) uncovered"},
      {"a foreign contract",
       {"sweep", "merge", top[0], foreign, top[2]},
       foreign + ": check sweep-inputs failed: contractSha256 is"},
      {"other bars",
       {"sweep", "merge", top[0], other_bars, top[2]},
       other_bars + ": check sweep-inputs failed: barsFingerprintSha256 is"},
      {"another fee",
       {"sweep", "merge", top[0], other_fee, top[2]},
       other_fee + ": check sweep-inputs failed: feeBps is 5.0 where " + top[0] + " has 10.0"},
      {"another top",
       {"sweep", "merge", top[0], other_top, top[2]},
       other_top + ": check sweep-top failed: top is 9 where " + top[0] + " has 10"},
      {"a listing",
       {"sweep", "merge", top[0], listing, top[2]},
       listing + ": check sweep-envelope failed: the document is a listing"},
      {"a tampered answer",
       {"sweep", "merge", top[0], tampered, top[2]},
       tampered + ": check sweep-fingerprint failed"},
      {"one file named twice",
       {"sweep", "merge", top[0], top[1], link, top[2]},
       link + " is the same file as " + top[1]},
      {"a forged top candidate, sampled",
       with({"sweep", "merge", top[0], forged_top, top[2]}, recompute),
       forged_top + ": check sweep-recompute failed: candidate"},
      {"a forged candidate, all recomputed",
       with({"sweep", "merge", full[0], forged_full, full[2], "--recompute", "all"}, recompute),
       forged_full + ": check sweep-recompute failed: candidate 704: metrics is"},
      {"the recomputation's fee is not the answers'",
       {"sweep", "merge", top[0], top[1], top[2], "--contract", kContract, "--bars", kBars, "--to",
        "800", "--fee-bps", "5"},
       "sweep: check sweep-recompute failed: the fee given is not the answers'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessOutcome refused = run_tilvar(c.line);
    EXPECT_EQ(refused.exit_status, 1) << refused.out;
    EXPECT_NE(testing::failure_of(refused).find(c.message), std::string::npos)
        << testing::failure_of(refused);
  }

  // Honest pieces pass the recomputation; a link named once is followed; with
  // --allow-gaps the answer lists the ranges it covers.
  const Value merged = testing::answer_of(
      run_tilvar(with({"sweep", "merge", top[0], link, top[2], "--recompute", "all"}, recompute)));
  EXPECT_EQ(*merged.find("range"),
            (qjson::Array{Value::unsigned_integer(0), Value::unsigned_integer(2000)}));
  const Value gapped =
      testing::answer_of(run_tilvar({"sweep", "merge", "--allow-gaps", top[2], top[0]}));
  EXPECT_EQ(qjson::canonical_json::write(*gapped.find("range")), "[[0,700],[1400,2000]]");
  EXPECT_EQ(*gapped.find("candidatesEvaluated"), Value::unsigned_integer(1300));
  EXPECT_EQ(testing::run_tilvar({"verify"}, qjson::canonical_json::write(gapped)).exit_status, 0);
}

}  // namespace
}  // namespace tilvar
