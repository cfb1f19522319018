// The sealed sweep answer, in-process: what it records of its inputs, its
// seal, and the view's checks, each refusing an edited answer by name. Every
// edit of the shape checks is sealed again, so the check under test is reached
// past the seal.
#include "tilvar_core/documents/sweep_answer_view.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "sweep_fixture.h"
#include "test_support.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {
namespace {

using qjson::Value;

using sweep_fixture::pinned_contract;
using sweep_fixture::sweep_input;
using sweep_fixture::swept;
using sweep_fixture::training_bars;

TEST(SweepAnswerViewTest, AnEvaluatedAnswerNamesItsInputsAndIsSealed) {
  const Value answer = swept(5);
  auto bars =
      tilvarscript_cuda_engine::bars_from_json(qjson::canonical_json::write(training_bars()));
  ASSERT_TRUE(bars.has_value());
  const struct {
    const char* key;
    Value value;
  } members[] = {
      {"schema", Value("quenrith.tilvar_sweep_answer.v1")},
      {"contractSha256", Value(qjson::sha256_bytes(pinned_contract()))},
      {"barsFingerprintSha256", Value(tilvarscript_cuda_engine::fingerprint_market_bars(*bars))},
      {"feeBps", Value::from_f64(10.0)},
      {"from", Value::unsigned_integer(0)},
      {"to", Value::unsigned_integer(800)},
      {"universeSize", Value::unsigned_integer(100)},
      {"range", qjson::Array{Value::unsigned_integer(10), Value::unsigned_integer(40)}},
      {"top", Value::unsigned_integer(5)},
      {"candidatesEvaluated", Value::unsigned_integer(30)},
  };
  for (const auto& member : members) {
    ASSERT_NE(answer.find(member.key), nullptr) << member.key;
    EXPECT_EQ(*answer.find(member.key), member.value) << member.key;
  }
  EXPECT_EQ(answer.find("externalSha256"), nullptr);
  EXPECT_TRUE(swept(std::nullopt).find("top")->is_null());

  qjson::Object body = answer.as_object();
  body.erase("sweepFingerprintSha256");
  body.erase("sweepId");
  const std::string fingerprint = qjson::sha256_bytes(qjson::canonical_json::write(Value(body)));
  EXPECT_EQ(*answer.find("sweepFingerprintSha256"), Value(fingerprint));
  std::string id = "TGSW-" + fingerprint.substr(0, 20);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*answer.find("sweepId"), Value(id));
}

Value resealed(Value answer) {
  seal_sweep_answer(answer);
  return answer;
}

Value& candidate(Value& answer, std::size_t i) {
  return answer.as_object().at("candidates").as_array()[i];
}

TEST(SweepAnswerViewTest, EachCheckRefusesItsEditByName) {
  const struct {
    const char* name;
    bool top;  // edit the --top 5 answer, else the full list
    std::function<Value(Value)> edit;
    const char* check;
    const char* detail;
  } cases[] = {
      {"a score edited after sealing", true,
       [](Value a) {
         candidate(a, 0).as_object()["qualityScore"] = Value::from_f64(99.0);
         return a;
       },
       kCheckSweepFingerprint, "but the answer hashes to"},
      {"another id", true,
       [](Value a) {
         a.as_object()["sweepId"] = Value("TGSW-00000000000000000000");
         return a;
       },
       kCheckSweepId, "but the fingerprint gives"},
      {"no schema", true,
       [](Value a) {
         a.as_object().erase("schema");
         return a;
       },
       kCheckSweepEnvelope, "the schema is not"},
      {"a member of no sweep answer", true,
       [](Value a) {
         a.as_object()["note"] = Value("mine");
         return resealed(std::move(a));
       },
       kCheckSweepMembers, "a member note"},
      {"a contract address that is none", true,
       [](Value a) {
         a.as_object()["contractSha256"] = Value("abc");
         return resealed(std::move(a));
       },
       kCheckSweepMembers, "/contractSha256 is not"},
      {"a candidate without its metrics", false,
       [](Value a) {
         candidate(a, 3).as_object().erase("metrics");
         return resealed(std::move(a));
       },
       kCheckSweepMembers, "/candidates/3 is not"},
      {"a range past the universe", true,
       [](Value a) {
         a.as_object()["range"] =
             qjson::Array{Value::unsigned_integer(10), Value::unsigned_integer(101)};
         return resealed(std::move(a));
       },
       kCheckSweepMembers, "beyond the universe of 100"},
      {"a range longer than the count", true,
       [](Value a) {
         a.as_object()["range"] =
             qjson::Array{Value::unsigned_integer(10), Value::unsigned_integer(41)};
         return resealed(std::move(a));
       },
       kCheckSweepCandidates, "candidatesEvaluated is 30 but the ranges hold 31"},
      {"two of the best swapped", true,
       [](Value a) {
         std::swap(candidate(a, 0), candidate(a, 1));
         return resealed(std::move(a));
       },
       kCheckSweepCandidates, "does not rank after"},
      {"a best that is not the worker's choice", false,
       [](Value a) {
         a.as_object()["bestGlobalIndex"] = Value::unsigned_integer(11);
         return resealed(std::move(a));
       },
       kCheckSweepCandidates, "the worker's choice among the candidates"},
      {"a best the top list does not back", true,
       [](Value a) {
         a.as_object()["bestGlobalIndex"] = Value::unsigned_integer(12);
         return resealed(std::move(a));
       },
       kCheckSweepCandidates, "neither the best listed"},
      {"a candidate outside the range", false,
       [](Value a) {
         candidate(a, 0).as_object()["globalIndex"] = Value::unsigned_integer(9);
         return resealed(std::move(a));
       },
       kCheckSweepCandidates, "candidate 9 lies outside"},
      {"a candidate dropped from the full list", false,
       [](Value a) {
         a.as_object()["candidates"].as_array().pop_back();
         return resealed(std::move(a));
       },
       kCheckSweepCandidates, "not every one of the 30 evaluated"},
  };
  const Value top = swept(5);
  const Value full = swept(std::nullopt);
  for (const Value* answer : {&top, &full}) {
    auto verified = verify_sweep_answer(*answer);
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    EXPECT_EQ(verified->checks.size(), 5u);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_sweep_answer(c.edit(c.top ? top : full));
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error().check, c.check) << verified.error().text();
    EXPECT_NE(verified.error().detail.find(c.detail), std::string::npos) << verified.error().detail;
  }
}

}  // namespace
}  // namespace tilvar
