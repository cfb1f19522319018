// The sealed sweep answer through the tool: the file form records its bars
// window, a listing is neither sealed nor verified, and verify recognises an
// evaluated answer by its schema.
#include "tilvar_core/documents/sweep_answer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "sweep_fixture.h"
#include "tilvar_core/documents/sweep_answer_view.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_test_support.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {
namespace {

using qjson::Value;
using testing::kSourceDir;
using testing::read_text;
using testing::run_tilvar;

using sweep_fixture::pinned_contract;
using sweep_fixture::sweep_input;
using sweep_fixture::swept;
using sweep_fixture::training_bars;

// The file form records where its window lies in the bars file.
TEST(SweepAnswerTest, TheFileFormRecordsItsWindow) {
  testing::ScratchDir dir;
  const std::string contract = dir.write("c.tilvar", pinned_contract());
  const ProcessOutcome windowed =
      run_tilvar({"sweep", contract, "--universe", "100", "--range", "0:3", "--bars",
                  (kSourceDir / "fixtures/market_bars.json").string(), "--from", "100", "--to",
                  "900", "--fee-bps", "10"});
  const Value windowed_answer = testing::answer_of(windowed);
  EXPECT_EQ(*windowed_answer.find("from"), Value::unsigned_integer(100));
  EXPECT_EQ(*windowed_answer.find("to"), Value::unsigned_integer(900));
}

// A listing names no bars and keeps its bytes: no schema, no seal.
TEST(SweepAnswerTest, AListingIsNeitherSealedNorVerified) {
  const ProcessOutcome listing =
      run_tilvar({"sweep", (kSourceDir / "fixtures/contract.tilvar").string(), "--universe", "100",
                  "--range", "0:1"});
  EXPECT_EQ(listing.out, R"({"candidates":[{"globalIndex":0,"params":[["fast",5.0],["slow",20.0],)"
                         R"(["rsiThreshold",55.0],["takeProfitPct",2.0]]}],"ok":true})"
                         "\n");
  const ProcessOutcome verified = run_tilvar({"verify"}, listing.out);
  EXPECT_EQ(verified.exit_status, 1);
  EXPECT_NE(verified.err.find("check sweep-envelope failed: the document is a listing"),
            std::string::npos)
      << verified.err;
}

// verify tells a sweep answer by its schema and runs its checks.
TEST(SweepAnswerTest, VerifyRunsTheAnswersChecks) {
  const std::string text = qjson::canonical_json::write(swept(5));
  const ProcessOutcome passed = run_tilvar({"verify"}, text);
  EXPECT_EQ(passed.exit_status, 0) << passed.err;
  EXPECT_EQ(passed.out,
            R"({"checks":["sweep-envelope","sweep-fingerprint","sweep-id","sweep-members",)"
            R"("sweep-candidates"],"ok":true})"
            "\n");
  std::string tampered = text;
  tampered.replace(tampered.find("\"feeBps\":10.0"), 13, "\"feeBps\":20.0");
  const ProcessOutcome refused = run_tilvar({"verify"}, tampered);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("check sweep-fingerprint failed"), std::string::npos) << refused.err;
  // The picture checks the seal too, and draws nothing of a tampered answer.
  testing::ScratchDir dir;
  const std::string file = dir.write("tampered.json", tampered);
  EXPECT_EQ(
      testing::failure_of(run_tilvar({"report", "--sweep", file, "--out", dir.file("t.svg")})),
      file + ": check sweep-fingerprint failed: sweepFingerprintSha256 is " +
          std::string(qjson::read(text)->find("sweepFingerprintSha256")->as_string()) +
          " but the answer hashes to " + qjson::sha256_bytes(qjson::canonical_json::write([&] {
            Value body = *qjson::read(tampered);
            body.as_object().erase("sweepFingerprintSha256");
            body.as_object().erase("sweepId");
            return body;
          }())));
  EXPECT_FALSE(std::filesystem::exists(dir.file("t.svg")));
}

}  // namespace
}  // namespace tilvar
