#include "tilvar_core/slice/slice_checks.h"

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
using testing::read_fixture;
using testing::read_fixture_document;

std::string slice_file(std::size_t index) { return "slice-" + std::to_string(index) + ".json"; }

TEST(ValidateSlice, AcceptsEachPinnedSliceWithItsPinnedRange) {
  for (std::size_t index = 0; index < pinned::kSlices.size(); ++index) {
    const Value document = read_fixture_document(slice_file(index));
    auto slice = validate_slice(document);
    ASSERT_TRUE(slice) << index << ": " << slice.error();
    EXPECT_EQ(slice->slice, &pinned::kSlices[index]);
    EXPECT_EQ(slice->workload, document.find("workload"));
  }
  EXPECT_EQ(pinned::kSlices[1].start_inclusive, 34u);
  EXPECT_EQ(pinned::kSlices[1].end_exclusive, 67u);
}

// The top-level members written in reverse key order with extra white space: a
// different text for the same document.
std::string reversed_members_text(const Value& document) {
  const qjson::Object& object = document.as_object();
  std::string text = "\r\n {\t";
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it != object.rbegin()) text += " ,\n";
    qjson::canonical_json::append(Value(it->first), text);
    text += " : ";
    qjson::canonical_json::append(it->second, text);
  }
  return text + "\n}\n";
}

TEST(ValidateSlice, IgnoresMemberOrderAndWhiteSpace) {
  const Value pinned_document = read_fixture_document(slice_file(2));
  const std::string texts[] = {qjson::canonical_json::write(pinned_document),
                               reversed_members_text(pinned_document)};
  for (const std::string& text : texts) {
    ASSERT_NE(text, read_fixture(slice_file(2)));
    auto document = qjson::read(text);
    ASSERT_TRUE(document) << document.error();
    auto slice = validate_slice(*document);
    ASSERT_TRUE(slice) << slice.error();
    EXPECT_EQ(slice->slice->slice_index, 2u);
  }
}

struct Mutation {
  const char* name;
  std::size_t fixture;  // the pinned slice the mutation starts from
  std::function<void(Value&)> mutate;
  const char* message;
};

TEST(ValidateSlice, ReportsTheFirstBrokenRuleInCheckOrder) {
  constexpr const char* kAuthority = "slice authority identity mismatch";
  constexpr const char* kIndex = "slice index is invalid";
  constexpr const char* kRange = "slice candidate range mismatch";
  constexpr const char* kAddress = "slice content address mismatch";
  const auto set = testing::set_member;
  const auto erase = testing::remove_member;
  const Mutation mutations[] = {
      {"schema missing", 0, erase({}, "schema"), "missing string at /schema"},
      {"schema not a string", 0, set({"schema"}, Value::unsigned_integer(1)),
       "missing string at /schema"},
      {"schema of another document", 0, set({"schema"}, "quenrith.tilvar_grid_slice_round.v1"),
       kAuthority},
      {"round id missing", 0, erase({}, "roundId"), "missing string at /roundId"},
      {"round id in lower case", 0,
       set({"roundId"},
           "TGSR-" + tilvarscript_cuda_engine::text::ascii_lower(pinned::kRoundId.substr(5))),
       kAuthority},
      {"round fingerprint missing", 0, erase({}, "roundFingerprintSha256"),
       "missing string at /roundFingerprintSha256"},
      {"round fingerprint of the workload", 0,
       set({"roundFingerprintSha256"}, pinned::kWorkloadFingerprintSha256), kAuthority},
      {"effects missing", 0, erase({}, "effects"), kAuthority},
      {"one effect true", 0, set({"effects", "publishes"}, true), kAuthority},
      {"one effect more", 0, set({"effects", "deletes"}, false), kAuthority},
      {"index 1.0", 1, set({"sliceIndex"}, Value::from_f64(1.0)), kIndex},
      {"index \"1\"", 1, set({"sliceIndex"}, "1"), kIndex},
      {"index -1", 1, set({"sliceIndex"}, Value::signed_integer(-1)), kIndex},
      {"index 3", 1, set({"sliceIndex"}, Value::unsigned_integer(3)), kIndex},
      {"index missing", 1, erase({}, "sliceIndex"), kIndex},
      {"bad schema before bad index", 1,
       [](Value& d) {
         member(d, {"schema"}) = "x";
         member(d, {"sliceIndex"}) = Value::unsigned_integer(7);
       },
       kAuthority},
      {"slice 1 claiming index 2", 1, set({"sliceIndex"}, Value::unsigned_integer(2)), kRange},
      {"slice id missing", 0, erase({}, "sliceId"), "missing string at /sliceId"},
      {"slice id of slice 1", 0, set({"sliceId"}, pinned::kSlices[1].slice_id), kRange},
      {"slice fingerprint missing", 0, erase({}, "sliceFingerprintSha256"),
       "missing string at /sliceFingerprintSha256"},
      {"slice fingerprint of slice 1", 0,
       set({"sliceFingerprintSha256"}, pinned::kSlices[1].slice_fingerprint_sha256), kRange},
      {"start moved", 1, set({"candidateRange", "startInclusive"}, Value::unsigned_integer(35)),
       kRange},
      {"end missing", 1, erase({"candidateRange"}, "endExclusive"), kRange},
      {"count of another slice", 0,
       set({"candidateRange", "candidateCount"}, Value::unsigned_integer(33)), kRange},
      {"universe size 100.0", 2,
       set({"candidateRange", "candidateUniverseSize"}, Value::from_f64(100.0)), kRange},
      {"range missing", 2, erase({}, "candidateRange"), kRange},
      {"one character of the contract changed", 0,
       [](Value& d) {
         qjson::Value& body = member(d, {"workload", "executionContract", "body"});
         std::string text(body.as_string());
         text[text.find("ema(12)") + 5] = '3';
         body = Value(text);
       },
       kAddress},
      {"workload removed", 0, erase({}, "workload"), kAddress},
      {"member added", 2, set({"comment"}, "rerun"), kAddress},
      {"the value 42", 0, [](Value& d) { d = Value::unsigned_integer(42); },
       "missing string at /schema"},
      {"an empty array", 0, [](Value& d) { d = qjson::Array{}; }, "missing string at /schema"},
  };
  for (const Mutation& mutation : mutations) {
    Value document = read_fixture_document(slice_file(mutation.fixture));
    mutation.mutate(document);
    auto slice = validate_slice(document);
    ASSERT_FALSE(slice) << mutation.name;
    EXPECT_EQ(slice.error(), mutation.message) << mutation.name;
  }
}

}  // namespace
}  // namespace tilvar
