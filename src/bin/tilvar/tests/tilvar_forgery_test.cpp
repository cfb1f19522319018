// Responses forged as a hostile worker would forge them: every content address
// recomputed, the best re-selected by the worker's rule and the receipt
// resealed, so that each one verifies on its own. The round commands must
// still refuse each (exit 1, nothing on stdout, no file written or kept), by
// checking it against its slice document and evaluating the slice again.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

namespace fs = std::filesystem;
using qjson::Value;

// Pinned response `index` after `edit` of its receipt, made consistent in
// itself again: each candidate's address, the best by the worker's rule, the
// replay summary as the best's, and the seal.
Value forged(int index, const std::function<void(qjson::Object&)>& edit) {
  Value response = pinned_response(index);
  qjson::Object& receipt = receipt_of(response).as_object();
  edit(receipt);
  qjson::Array& candidates = receipt.at("candidates").as_array();
  const Value* best = nullptr;
  for (Value& record : candidates) {
    qjson::Object addressed = record.as_object();
    addressed.erase("candidateFingerprintSha256");
    record.as_object()["candidateFingerprintSha256"] = qjson::sha256_value(Value(addressed));
    if (best == nullptr ||
        record.find("qualityScore")->as_float() > best->find("qualityScore")->as_float()) {
      best = &record;
    }
  }
  receipt["bestCandidate"] = *best;
  receipt.at("cpuReplay").as_object()["metrics"] = *best->find("trainingMetrics");
  reseal(response);
  return response;
}

qjson::Object& candidate(qjson::Object& receipt, std::size_t position) {
  return receipt.at("candidates").as_array().at(position).as_object();
}

struct Forgery {
  std::string name;
  int slice;  // the pinned response it is made from
  std::function<void(qjson::Object&)> edit;
  std::string check;   // the check that must refuse it
  std::string detail;  // a part of the message that names what was forged
};

std::vector<Forgery> forgeries() {
  const auto score = [](std::size_t position) {
    return [position](qjson::Object& r) {
      candidate(r, position)["qualityScore"] = Value::from_f64(99999.0);
    };
  };
  return {
      {"another round id", 2, [](qjson::Object& r) { r["roundId"] = "TGSR-0123456789ABCDEF0123"; },
       "slice-identity", "roundId is \"TGSR-0123456789ABCDEF0123\""},
      {"another round fingerprint", 0,
       [](qjson::Object& r) { r["roundFingerprintSha256"] = std::string(64, 'a'); },
       "slice-identity", "roundFingerprintSha256 is"},
      {"another workload", 1,
       [](qjson::Object& r) { r["workloadId"] = "TGW-0123456789ABCDEF0123"; }, "slice-identity",
       "workloadId is"},
      {"the first candidate's score in slice 0", 0, score(0), "slice-recomputation",
       "candidate 0: qualityScore is 99999.0 where evaluating the slice again gives "},
      {"a middle candidate's score in slice 1", 1, score(16), "slice-recomputation",
       "candidate 50: qualityScore is 99999.0"},
      {"the last candidate's score in slice 2", 2, score(32), "slice-recomputation",
       "candidate 99: qualityScore is 99999.0"},
      {"a candidate's metrics", 1,
       [](qjson::Object& r) {
         candidate(r, 3).at("trainingMetrics").as_object()["closedTrades"] =
             Value::unsigned_integer(40);
       },
       "slice-recomputation", "candidate 37: trainingMetrics/closedTrades is 40"},
      {"a candidate's params", 0,
       [](qjson::Object& r) {
         candidate(r, 5).at("params").as_array()[0].as_array()[1] = Value::from_f64(7.0);
       },
       "slice-recomputation", "candidate 5: params/0/1 is 7.0"},
      {"the replay's metrics fingerprint", 2,
       [](qjson::Object& r) {
         r.at("cpuReplay").as_object()["metricsFingerprintSha256"] = std::string(64, 'b');
       },
       "slice-recomputation", "cpuReplay/metricsFingerprintSha256 is"},
      {"the training bars' fingerprint", 1,
       [](qjson::Object& r) { r["trainingFingerprintSha256"] = std::string(64, 'c'); },
       "slice-recomputation", "trainingFingerprintSha256 is"},
  };
}

class ForgeryTest : public ::testing::Test {
 protected:
  void SetUp() override { good_ = write_pinned_responses(dir_, "good-"); }

  // A worker that answers each slice with the file good-<n>.json, or with
  // forged-<n>.json where there is one.
  std::string worker() const {
    const std::string folder = dir_.path().string();
    const std::string path =
        dir_.write("worker.sh",
                   "#!/bin/bash\n"
                   "input=$(cat)\n"
                   "slice=${input#*\\\"sliceIndex\\\": }\n"
                   "slice=${slice%%[!0-9]*}\n"
                   "if [[ -e " +
                       folder + "/forged-$slice.json ]]; then exec cat " + folder +
                       "/forged-$slice.json; fi\n" + "exec cat " + folder + "/good-$slice.json\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static std::vector<std::string> verdict_arguments(const std::vector<std::string>& responses) {
    std::vector<std::string> arguments = round_merge_arguments(responses);
    arguments[1] = "verdict";
    arguments.insert(arguments.begin() + 2,
                     {"--dataset", (kSourceDir / "fixtures" / "market_bars.json").string(),
                      "--workload", (kSourceDir / "fixtures" / "workload.json").string()});
    return arguments;
  }

  std::vector<std::string> with_forged(int slice, const std::string& forged_path) const {
    std::vector<std::string> files = good_;
    files[static_cast<std::size_t>(slice)] = forged_path;
    return files;
  }

  ScratchDir dir_;
  std::vector<std::string> good_;
};

TEST_F(ForgeryTest, AResponseThatVerifiesOnItsOwnIsStillRefused) {
  const std::string out = dir_.file("out");
  for (const Forgery& f : forgeries()) {
    SCOPED_TRACE(f.name);
    const std::string forged_text = qjson::canonical_json::write(forged(f.slice, f.edit)) + "\n";
    // The forgery is consistent in itself: verify alone cannot tell.
    ASSERT_TRUE(run_tilvar({"verify"}, forged_text).exited_with(0));
    const std::string file = dir_.write("forged-" + std::to_string(f.slice) + ".json", forged_text);
    const std::string slice =
        "slice " + std::to_string(f.slice) + " (" + slice_path(f.slice) + "): ";

    const std::vector<std::string> round = with_forged(f.slice, file);
    const std::string merged = failure_of(run_tilvar(round_merge_arguments(round)));
    EXPECT_TRUE(merged.starts_with(file + ": check " + f.check + " failed: " + slice)) << merged;
    EXPECT_NE(merged.find(f.detail), std::string::npos) << merged;
    // The verdict merges as round merge does: no verdict for a round that does not exist.
    EXPECT_EQ(failure_of(run_tilvar(verdict_arguments(round))), merged);

    // round run with a worker that prints the forgery: the slice fails on
    // every run, and only the good slices' responses are written.
    std::error_code ignored;
    fs::remove_all(out, ignored);
    const std::string ran =
        failure_of(run_tilvar({"round", "run", "--worker", worker(), "--out", out, slice_path(0),
                               slice_path(1), slice_path(2)}));
    EXPECT_TRUE(ran.starts_with("1 of 3 slices failed: " + slice_path(f.slice) +
                                ": the response is not the slice's answer: check " + f.check +
                                " failed: " + slice))
        << ran;
    EXPECT_NE(ran.find(f.detail), std::string::npos) << ran;
    EXPECT_NE(ran.find("(2 runs)"), std::string::npos) << ran;
    for (int index = 0; index < 3; ++index) {
      EXPECT_EQ(fs::exists(out + "/response-" + std::to_string(index) + ".json"), index != f.slice);
    }
    EXPECT_FALSE(fs::exists(out + "/round-result.json"));

    // A forgery left in the out folder is not kept by --resume: the slice runs
    // again and its genuine response takes the forgery's place.
    fs::copy_file(file, out + "/response-" + std::to_string(f.slice) + ".json");
    fs::remove(file);
    const ProcessOutcome resumed =
        run_tilvar({"round", "run", "--resume", "--worker", worker(), "--out", out, slice_path(0),
                    slice_path(1), slice_path(2)});
    EXPECT_EQ(resumed.out, run_tilvar(round_merge_arguments(good_)).out);
    EXPECT_EQ(read_text(out + "/response-" + std::to_string(f.slice) + ".json"),
              pinned_response_text(f.slice));
  }
}

TEST_F(ForgeryTest, ARoundWhoseEveryResponseNamesAnotherRoundIsRefused) {
  std::vector<std::string> round;
  for (int index = 0; index < 3; ++index) {
    const Value response =
        forged(index, [](qjson::Object& r) { r["roundId"] = "TGSR-0123456789ABCDEF0123"; });
    round.push_back(dir_.write("other-round-" + std::to_string(index) + ".json",
                               qjson::canonical_json::write(response)));
  }
  const std::string expected =
      round[0] + ": check slice-identity failed: slice 0 (" + slice_path(0) +
      "): roundId is \"TGSR-0123456789ABCDEF0123\" but the slice's is \"TGSR-";
  EXPECT_TRUE(failure_of(run_tilvar(round_merge_arguments(round))).starts_with(expected));
  EXPECT_TRUE(failure_of(run_tilvar(verdict_arguments(round))).starts_with(expected));
}

TEST_F(ForgeryTest, EveryResponseNeedsItsOwnSliceDocument) {
  // Slice 1's document is missing; slice 0's given in its place does not answer for it.
  std::vector<std::string> arguments = {"round",       "merge",   "--slice",
                                        slice_path(0), "--slice", slice_path(2)};
  arguments.insert(arguments.end(), good_.begin(), good_.end());
  EXPECT_EQ(failure_of(run_tilvar(arguments)),
            good_[1] +
                ": check slice-identity failed: it answers slice 1, and no slice document "
                "of that index was given");
  // A slice document the worker would refuse is refused before any response is read.
  const std::string edited = dir_.write(
      "edited-slice.json",
      read_text(slice_path(1))
          .replace(read_text(slice_path(1)).find("\"sliceIndex\": 1"), 15, "\"sliceIndex\": 2"));
  EXPECT_EQ(failure_of(run_tilvar({"round", "merge", "--slice", edited, good_[0]})),
            edited +
                ": check slice-document failed: the worker refuses it: slice candidate range "
                "mismatch");
}

}  // namespace
}  // namespace tilvar::testing
