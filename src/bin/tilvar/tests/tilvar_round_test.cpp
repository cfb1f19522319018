// Round operations: merging the three pinned slices' responses into the round
// result, the checks that tie them into one round, the selection across slices,
// and running a round with `tilvar round run` and with scripts/run-round-parallel.
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tilvar_core/documents/round_merge.h"
#include "tilvar_test_support.h"

namespace tilvar::testing {
namespace {

using qjson::Value;

std::vector<std::string> merge_arguments(const std::vector<std::string>& paths) {
  return round_merge_arguments(paths);
}

TEST(RoundMergeTest, MergesThePinnedSlicesIntoOneAddressedResult) {
  ScratchDir dir;
  const std::vector<std::string> paths = write_pinned_responses(dir);
  const ProcessOutcome merged = run_tilvar(merge_arguments(paths));
  const Value result = answer_of(merged);

  // The best candidate by a plain scan: the highest score, the lowest index on ties.
  Value expected_best;
  // The null check below, not this zero, admits the first candidate, so a round of negative scores
  // would work too. Walking slices and records upwards with a strict `>` leaves the earlier one in
  // place on a tie.
  double best_score = 0.0;
  std::uint64_t best_slice = 0;
  for (int index = 0; index < 3; ++index) {
    Value response = pinned_response(index);
    for (const Value& record : receipt_of(response).find("candidates")->as_array()) {
      const double score = record.find("qualityScore")->as_float();
      if (expected_best.is_null() || score > best_score) {
        expected_best = record;
        best_score = score;
        best_slice = static_cast<std::uint64_t>(index);
      }
    }
  }
  // The round's best candidate is the slice's record plus the index of the slice it came from, so
  // the expected one needs that key too.
  expected_best.as_object()["sliceIndex"] = Value::unsigned_integer(best_slice);
  EXPECT_EQ(*result.find("bestCandidate"), expected_best);

  Value first = pinned_response(0);
  const Value& receipt = receipt_of(first);
  for (const char* key : {"roundId", "roundFingerprintSha256", "workloadId",
                          "workloadFingerprintSha256", "datasetFingerprintSha256"}) {
    EXPECT_EQ(*result.find(key), *receipt.find(key)) << key;
  }
  EXPECT_EQ(*result.find("schema"), Value("quenrith.tilvar_grid_round_result.v1"));
  // The total over all three slices: slice 0 covers indices 0 to 33, that is 34 candidates, and
  // the other two the remaining 66.
  EXPECT_EQ(*result.find("candidatesEvaluated"), Value::unsigned_integer(100));
  EXPECT_EQ(*result.find("formalVerdictEligible"), Value(false));
  EXPECT_EQ(*result.find("ok"), Value(true));
  const qjson::Array& slices = result.find("slices")->as_array();
  ASSERT_EQ(slices.size(), 3u);
  for (int index = 0; index < 3; ++index) {
    Value response = pinned_response(index);
    const Value& r = receipt_of(response);
    // Whole objects are compared, so an extra key in a summary fails as surely as a wrong value.
    EXPECT_EQ(slices[index],
              Value(qjson::Object{{"executionId", *r.find("executionId")},
                                  {"receiptFingerprintSha256", *r.find("receiptFingerprintSha256")},
                                  {"sliceId", *r.find("sliceId")},
                                  {"sliceIndex", Value::unsigned_integer(index)}}));
  }

  // The fingerprint cannot cover itself or the id made from it, so both are taken out before
  // hashing. The id is `TGRR-` and the first 20 hex digits of the fingerprint in upper case: a
  // fingerprint starting `3fa9` gives an id starting `TGRR-3FA9`.
  qjson::Object body = result.as_object();
  body.erase("resultFingerprintSha256");
  body.erase("resultId");
  const std::string fingerprint = qjson::sha256_value(Value(body));
  EXPECT_EQ(*result.find("resultFingerprintSha256"), Value(fingerprint));
  EXPECT_EQ(
      *result.find("resultId"),
      Value("TGRR-" + tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, 20))));

  // The order of the files does not matter.
  EXPECT_EQ(run_tilvar(merge_arguments({paths[2], paths[0], paths[1]})).out, merged.out);
}

TEST(RoundMergeTest, RejectsResponsesThatAreNotOneWholeRound) {
  ScratchDir dir;
  const std::vector<std::string> pinned = write_pinned_responses(dir);
  auto edited = [&](int index, const std::string& name, const std::function<void(Value&)>& edit) {
    Value response = pinned_response(index);
    edit(response);
    return dir.write(name, qjson::canonical_json::write(response));
  };
  const std::string other_round = edited(2, "other-round.json", [](Value& r) {
    receipt_of(r).as_object()["roundId"] = "TGSR-0123456789ABCDEF0123";
    reseal(r);
  });
  const std::string other_round_unsealed = edited(2, "other-round-unsealed.json", [](Value& r) {
    receipt_of(r).as_object()["roundId"] = "TGSR-0123456789ABCDEF0123";
  });
  const std::string copy_of_0 = dir.write("copy-of-0.json", pinned_response_text(0));
  const std::string tampered = edited(1, "tampered.json", [](Value& r) {
    Value& figure = receipt_of(r)
                        .as_object()
                        .at("candidates")
                        .as_array()[0]
                        .as_object()
                        .at("trainingMetrics")
                        .as_object()
                        .at("winRatePct");
    figure = Value::from_f64(figure.as_float() + 0.5);
  });
  const std::string swapped = edited(1, "swapped.json", [](Value& r) {
    qjson::Object& receipt = receipt_of(r).as_object();
    const qjson::Array& candidates = receipt.at("candidates").as_array();
    receipt["bestCandidate"] =
        candidates[0] == receipt.at("bestCandidate") ? candidates[1] : candidates[0];
    reseal(r);
  });
  // Slice 0 without its last candidate, consistent in itself: a gap at 33.
  const std::string short_slice = edited(0, "short.json", [](Value& r) {
    qjson::Object& receipt = receipt_of(r).as_object();
    receipt.at("candidates").as_array().pop_back();
    qjson::Object& range = receipt.at("candidateRange").as_object();
    range["endExclusive"] = Value::unsigned_integer(33);
    range["candidateCount"] = Value::unsigned_integer(33);
    receipt["candidatesEvaluated"] = Value::unsigned_integer(33);
    reseal(r);
  });

  const struct {
    std::vector<std::string> files;
    std::string message_start;
  } cases[] = {
      {{pinned[0], pinned[1], other_round},
       other_round + ": check slice-identity failed: slice 2 (" + slice_path(2) +
           "): roundId is \"TGSR-0123456789ABCDEF0123\" but the slice's is \"TGSR-"},
      {{pinned[0], pinned[1], other_round_unsealed},
       other_round_unsealed + ": check receipt-canonical-body failed: "},
      {{pinned[0], copy_of_0, pinned[2]},
       copy_of_0 + ": check slice-indices failed: slice 0 is also given by " + pinned[0]},
      {{pinned[0], pinned[1]}, "round: check slice-indices failed: slice 2 is missing"},
      {{pinned[0], tampered, pinned[2]}, tampered + ": check receipt-canonical-body failed: "},
      {{pinned[0], swapped, pinned[2]}, swapped + ": check best-candidate failed: "},
      {{short_slice, pinned[1], pinned[2]},
       short_slice + ": check slice-identity failed: slice 0 (" + slice_path(0) +
           "): candidateRange is {\"candidateCount\":33,"},
      {{pinned[0], dir.file("absent.json"), pinned[2]},
       dir.file("absent.json") + ": cannot open: No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string message = failure_of(run_tilvar(merge_arguments(c.files)));
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.message_start << "\n -> " << message;
  }
}

// A verified slice reduced to what the selection reads.
struct FabricatedSlice {
  // VerifiedSlice is given the address of this value, so the object must live as long as the
  // slices built from it.
  Value receipt;
  // Gives the scores consecutive global indices: first_index 2 with two scores yields 2 and 3. A
  // null Value as score stands for NaN.
  explicit FabricatedSlice(std::uint64_t first_index, const std::vector<Value>& scores) {
    qjson::Array candidates;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      candidates.push_back(qjson::Object{{"globalIndex", Value::unsigned_integer(first_index + i)},
                                         {"qualityScore", scores[i]}});
    }
    receipt = qjson::Object{{"candidates", std::move(candidates)}};
  }
};

TEST(SelectRoundBestTest, TiesAcrossSlicesGoToTheLowerGlobalIndex) {
  const auto f = [](double d) { return Value::from_f64(d); };
  const struct {
    std::vector<Value> first;
    std::vector<Value> second;
    std::size_t slice;
    // Position within that slice, not the global index: candidate 1 of the second slice in the
    // second row has global index 3.
    std::size_t candidate;
  } cases[] = {
      {{f(1.0), f(7.5)}, {f(7.5), f(3.0)}, 0, 1},   // tie across the border: the earlier
      {{f(1.0), f(7.5)}, {f(2.0), f(7.75)}, 1, 1},  // strictly higher later: the later
      {{f(1.0), f(2.0)}, {Value(), f(9.0)}, 1, 1},  // a NaN at a slice's start changes nothing
      {{Value(), f(2.0)}, {f(9.0)}, 0, 0},          // the round's first candidate NaN: kept
  };
  for (const auto& c : cases) {
    const FabricatedSlice a(0, c.first);
    // The second slice starts where the first ends, as in a whole round, so global indices rise
    // across the border and settle the tie in the first row, 1 against 2.
    const FabricatedSlice b(c.first.size(), c.second);
    const std::vector<VerifiedSlice> slices = {VerifiedSlice{"a", &a.receipt},
                                               VerifiedSlice{"b", &b.receipt}};
    const std::optional<RoundPick> pick = select_round_best(slices);
    ASSERT_TRUE(pick.has_value());
    EXPECT_EQ(pick->slice, c.slice);
    EXPECT_EQ(pick->candidate, c.candidate);
  }
}

TEST(RoundRunTest, RunMergeAndTheParallelScriptAgree) {
  ScratchDir dir;
  const std::string merged = run_tilvar(merge_arguments(write_pinned_responses(dir))).out;
  // Two empty texts would compare equal below, so a merge without an answer must stop the test
  // here.
  ASSERT_FALSE(merged.empty());

  const std::string out = dir.file("run");
  const ProcessOutcome run = run_tilvar({"round", "run", "--jobs", "2", "--out", out, "--worker",
                                         kWorker, slice_path(0), slice_path(1), slice_path(2)});
  EXPECT_EQ(answer_of(run), qjson::read(merged).value());
  // The default worker is the one of the build tree, or the one in the same
  // folder once both are installed.
  EXPECT_EQ(run_tilvar({"round", "run", slice_path(2), slice_path(0), slice_path(1)}).out, merged);
  // A folder holding only the two programs lets the tool find the worker beside itself. copy_file
  // carries the permissions over, so both copies can be run.
  const std::filesystem::path bin = dir.file("bin");
  std::filesystem::create_directory(bin);
  std::filesystem::copy_file(kTilvar, bin / "tilvar");
  std::filesystem::copy_file(kWorker, bin / "quenrith-tilvar-grid-slice-v1");
  EXPECT_EQ(run_program((bin / "tilvar").string(),
                        {"round", "run", slice_path(0), slice_path(1), slice_path(2)})
                .out,
            merged);

  // The two TILVAR variables point the script at the programs under test. No slice paths are
  // passed, so the script has to supply the slices itself.
  const ProcessOutcome script = run_program(
      "/bin/bash",
      {(kSourceDir / "scripts" / "run-round-parallel").string(), "--out", dir.file("parallel")}, {},
      {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir.path().string(), "TILVAR_BIN=" + kTilvar,
       "TILVAR_WORKER=" + kWorker});
  EXPECT_TRUE(script.exited_with(0)) << script.describe_end() << ": " << script.err;
  EXPECT_EQ(script.out, merged);

  // Both name their files by slice index; round run also keeps the round result.
  EXPECT_EQ(read_text(out + "/round-result.json"), merged);
  for (const std::string& folder : {out, dir.file("parallel")}) {
    // Counts everything in the folder, so a leftover temporary file fails too: three responses,
    // plus round-result.json for `round run`.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              folder == out ? 4 : 3)
        << folder;
    for (int index = 0; index < 3; ++index) {
      const auto written =
          qjson::read(read_text(folder + "/response-" + std::to_string(index) + ".json"));
      ASSERT_TRUE(written.has_value()) << folder << " " << index;
      // Only the canonical body is compared, because the response around it holds timings that
      // differ from run to run.
      EXPECT_EQ(*written->find("receiptCanonicalBodyJson"),
                *pinned_response(index).find("receiptCanonicalBodyJson"));
    }
  }
}

TEST(RoundRunTest, AFailingSliceFailsTheRun) {
  ScratchDir dir;
  const std::string broken = dir.write("broken.json", "{}");
  // Every slice document is checked before any worker starts: one the worker
  // would refuse, one with a key twice, one that cannot be read, one given twice.
  std::string twice = read_text(slice_path(1));
  twice.insert(twice.find('{') + 1, "\"sliceIndex\": 1, ");
  const std::string repeated_key = dir.write("repeated-key.json", twice);
  const std::string copy = dir.write("copy-of-0.json", read_text(slice_path(0)));
  const struct {
    std::vector<std::string> slices;
    std::string message_start;
  } refused[] = {
      {{slice_path(0), broken, slice_path(2)},
       broken + ": check slice-document failed: the worker refuses it: missing string at /schema"},
      {{slice_path(0), repeated_key, slice_path(2)},
       repeated_key + ": check slice-document failed: " + repeated_key +
           " is not one JSON document: duplicate key at /sliceIndex"},
      {{slice_path(0), dir.file("absent.json"), broken},
       dir.file("absent.json") + ": cannot open: No such file or directory"},
      {{slice_path(0), copy, slice_path(1), slice_path(2)},
       copy + ": check slice-document failed: slice 0 is also given by " + slice_path(0)},
  };
  for (const auto& c : refused) {
    std::vector<std::string> arguments = {"round", "run", "--out", dir.file("refused")};
    arguments.insert(arguments.end(), c.slices.begin(), c.slices.end());
    const std::string message = failure_of(run_tilvar(arguments));
    EXPECT_TRUE(message.starts_with(c.message_start)) << c.message_start << "\n -> " << message;
    EXPECT_FALSE(std::filesystem::exists(dir.file("refused") + "/response-0.json"));
  }
  EXPECT_EQ(
      failure_of(run_tilvar({"round", "run", "--worker", "/nonexistent/worker", slice_path(0)})),
      "1 of 1 slices failed: " + slice_path(0) +
          ": the worker failed: /nonexistent/worker: cannot start: No such file or directory");
}

}  // namespace
}  // namespace tilvar::testing
