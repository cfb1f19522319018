#include "tilvar_core/slice/workload_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "test_support.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar {
namespace {

using qjson::Value;
using testing::member;
using testing::read_fixture_document;

TEST(ValidateWorkload, AcceptsThePinnedWorkloadInAnyLayout) {
  const Value workload = read_fixture_document("workload.json");
  ASSERT_TRUE(validate_workload(workload));
  auto compact = qjson::read(qjson::canonical_json::write(workload));
  ASSERT_TRUE(compact);
  EXPECT_TRUE(validate_workload(*compact));
  // The copy inside each slice is the same workload.
  EXPECT_EQ(*read_fixture_document("slice-1.json").find("workload"), workload);
}

struct Mutation {
  const char* name;
  std::function<void(Value&)> mutate;
  const char* message;
};

TEST(ValidateWorkload, ReportsTheFirstBrokenRuleInCheckOrder) {
  constexpr const char* kMismatch = "slice parent workload mismatch";
  constexpr const char* kAddress = "parent workload content address mismatch";
  const auto set = testing::set_member;
  const auto erase = testing::remove_member;
  const Mutation mutations[] = {
      {"schema missing", erase({}, "schema"), "missing string at /schema"},
      {"schema of the slice", set({"schema"}, "quenrith.tilvar_grid_candidate_slice.v1"),
       kMismatch},
      {"workload id missing", erase({}, "workloadId"), "missing string at /workloadId"},
      {"workload id in lower case",
       set({"workloadId"},
           "TGW-" + tilvarscript_cuda_engine::text::ascii_lower(pinned::kWorkloadId.substr(4))),
       kMismatch},
      {"workload fingerprint of the round",
       set({"workloadFingerprintSha256"}, pinned::kRoundFingerprintSha256), kMismatch},
      {"contract hash missing", erase({"challenge"}, "contractSha256"),
       "missing string at /challenge/contractSha256"},
      {"contract hash of the dataset",
       set({"challenge", "contractSha256"}, pinned::kDatasetFingerprintSha256), kMismatch},
      {"dataset fingerprint missing", erase({"dataset"}, "fingerprintSha256"),
       "missing string at /dataset/fingerprintSha256"},
      {"dataset fingerprint of the contract",
       set({"dataset", "fingerprintSha256"}, pinned::kContractSha256), kMismatch},
      {"training start 0.0",
       set({"dataset", "trainingSlice", "startInclusive"}, Value::from_f64(0.0)), kMismatch},
      {"training end 801",
       set({"dataset", "trainingSlice", "endExclusive"}, Value::unsigned_integer(801)), kMismatch},
      {"withheld slice missing", erase({"dataset"}, "withheldSlice"), kMismatch},
      {"withheld slice distributed", set({"dataset", "withheldSlice", "distributed"}, true),
       kMismatch},
      {"universe of 100.0", set({"candidateUniverse", "candidateCount"}, Value::from_f64(100.0)),
       kMismatch},
      {"effects missing", erase({}, "effects"), kMismatch},
      {"one effect true", set({"effects", "opensHoldout"}, true), kMismatch},
      {"contract missing", erase({"executionContract"}, "body"),
       "missing string at /executionContract/body"},
      {"contract with a trailing line feed",
       [](Value& w) {
         Value& body = member(w, {"executionContract", "body"});
         body = Value(std::string(body.as_string()) + "\n");
       },
       "TilvarScript contract fingerprint mismatch"},
      {"member added", set({"comment"}, "pinned by hand"), kAddress},
      {"nested member added", set({"dataset", "source"}, "synthetic"), kAddress},
      {"fee 10.0", set({"executionContract", "feeBps"}, Value::from_f64(10.0)), kAddress},
      {"fee removed", erase({"executionContract"}, "feeBps"), kAddress},
      {"not an object", [](Value& w) { w = Value("workload"); }, "missing string at /schema"},
  };
  for (const Mutation& mutation : mutations) {
    Value workload = read_fixture_document("workload.json");
    mutation.mutate(workload);
    auto checked = validate_workload(workload);
    ASSERT_FALSE(checked) << mutation.name;
    EXPECT_EQ(checked.error(), mutation.message) << mutation.name;
  }
}

}  // namespace
}  // namespace tilvar
