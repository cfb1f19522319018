// The typed walk-forward view, in-process: a small sealed document read into
// its fields, the seal checks, and each member check naming the member it
// refuses. Every edited document of the member checks is sealed again, so the
// check under test is reached past the seal.
#include "tilvar_core/documents/walk_forward_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/documents/walk_forward_keys.h"

namespace tilvar {
namespace {

using qjson::Value;

Value pair_of(Value a, Value b) { return qjson::Array{std::move(a), std::move(b)}; }

Value summary(double total_return, std::uint64_t trades) {
  return qjson::Object{{"closedTrades", Value::unsigned_integer(trades)},
                       {"totalReturnPct", Value::from_f64(total_return)}};
}

// One fold training on [0, 60) and testing on [60, 80).
qjson::Object fold() {
  return qjson::Object{
      {"bestGlobalIndex", Value::unsigned_integer(7)},
      {"fold", Value::unsigned_integer(0)},
      {"params",
       qjson::Array{pair_of(Value("fast"), Value::from_f64(5.0)), pair_of(Value("slow"), Value())}},
      {"testEquityCurve",
       qjson::Array{pair_of(Value::unsigned_integer(60), Value::from_f64(1e4)),
                    pair_of(Value::unsigned_integer(79), Value::from_f64(1.1e4))}},
      {"testMetrics", summary(10.0, 3)},
      {"testQualityScore", Value()},
      {"testWindow", pair_of(Value::unsigned_integer(60), Value::unsigned_integer(80))},
      {"trainMetrics", summary(-2.5, 4)},
      {"trainQualityScore", Value::from_f64(41.5)},
      {"trainWindow", pair_of(Value::unsigned_integer(0), Value::unsigned_integer(60))},
  };
}

using Edit = std::function<void(qjson::Object& document)>;

qjson::Object& first_fold(qjson::Object& document) {
  return document["folds"].as_array().front().as_object();
}

qjson::Object unsealed() {
  return qjson::Object{
      {"folds", qjson::Array{fold()}},
      {"outOfSample", qjson::Object{{"compoundedReturnPct", Value::from_f64(10.0)},
                                    {"efficiency", Value::from_f64(0.25)}}},
      {"schema", std::string(kWalkForwardSchema)},
      {"test", Value::unsigned_integer(20)},
      {"train", Value::unsigned_integer(60)},
      {"universeSize", Value::unsigned_integer(9)},
  };
}

// The (edited) document sealed as the writer seals it.
Value sealed(const Edit& edit = {}) {
  qjson::Object document = unsealed();
  if (edit) edit(document);
  const std::string fingerprint = qjson::sha256_bytes(qjson::canonical_json::write(document));
  document.emplace(walk_forward_keys::kFingerprint, fingerprint);
  document.emplace(walk_forward_keys::kWalkForwardId,
                   tilvar::fingerprint_identifier(kWalkForwardIdPrefix, fingerprint));
  return document;
}

// The view, or the text of the first check that refused the document.
tl::expected<WalkForwardView, std::string> view_of(const Value& document) {
  auto verified = verify_walk_forward(document);
  if (!verified) return tl::unexpected(verified.error().text());
  return verified->view;
}

TEST(WalkForwardViewTest, ReadsEveryFieldOfASealedDocument) {
  const Value document = sealed();
  const auto verified = verify_walk_forward(document);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_EQ(verified->checks,
            (std::vector<std::string>{"walk-forward-envelope", "walk-forward-fingerprint",
                                      "walk-forward-id", "walk-forward-members"}));
  const WalkForwardView* view = &verified->view;
  EXPECT_EQ(Value(view->id), *document.find("walkForwardId"));
  EXPECT_EQ(view->train, 60u);
  EXPECT_EQ(view->test, 20u);
  EXPECT_EQ(view->universe, 9u);
  EXPECT_EQ(view->compounded, 10.0);
  EXPECT_EQ(view->efficiency, 0.25);
  ASSERT_EQ(view->folds.size(), 1u);
  const FoldView& f = view->folds.front();
  EXPECT_EQ(f.train_begin, 0u);
  EXPECT_EQ(f.train_end, 60u);
  EXPECT_EQ(f.test_begin, 60u);
  EXPECT_EQ(f.test_end, 80u);
  EXPECT_EQ(f.best_index, 7u);
  EXPECT_EQ(f.test_trades, 3u);  // the test window's count, not the training one's
  EXPECT_EQ(f.train_return, -2.5);
  EXPECT_EQ(f.test_return, 10.0);
  EXPECT_EQ(f.train_score, 41.5);
  EXPECT_TRUE(std::isnan(f.test_score));  // null
  ASSERT_EQ(f.params.size(), 2u);
  EXPECT_EQ(f.params[0], (std::pair<std::string, double>{"fast", 5.0}));
  EXPECT_TRUE(std::isnan(f.params[1].second));
  ASSERT_EQ(f.curve.size(), 2u);
  EXPECT_EQ(f.curve[1], (std::pair<std::uint64_t, double>{79, 1.1e4}));

  // Efficiency is drawn only when it is a number.
  const auto no_efficiency = view_of(
      sealed([](qjson::Object& d) { d["outOfSample"].as_object()["efficiency"] = Value("n/a"); }));
  ASSERT_TRUE(no_efficiency.has_value()) << no_efficiency.error();
  EXPECT_FALSE(no_efficiency->efficiency.has_value());
}

TEST(WalkForwardViewTest, EachCheckNamesWhatItRefuses) {
  const struct {
    const char* name;
    Edit edit;
    std::string message;
  } cases[] = {
      {"schema", [](qjson::Object& d) { d["schema"] = Value("other"); },
       "check walk-forward-envelope failed: the schema is not quenrith.tilvar_walk_forward.v1"},
      {"no seal", [](qjson::Object& d) { d.emplace("walkForwardFingerprintSha256", Value()); },
       "check walk-forward-envelope failed: the document has no walkForwardFingerprintSha256 "
       "string"},
      {"count given as a real", [](qjson::Object& d) { d["train"] = Value::from_f64(60.0); },
       "check walk-forward-members failed: the document has no valid /train"},
      {"no efficiency", [](qjson::Object& d) { d["outOfSample"].as_object().erase("efficiency"); },
       "check walk-forward-members failed: the document has no valid /outOfSample/efficiency"},
      {"no folds", [](qjson::Object& d) { d["folds"] = qjson::Array{}; },
       "check walk-forward-members failed: the document has no valid /folds"},
      {"test window backwards",
       [](qjson::Object& d) {
         first_fold(d)["testWindow"] =
             pair_of(Value::unsigned_integer(80), Value::unsigned_integer(60));
       },
       "check walk-forward-members failed: the document has no valid /folds/0/testWindow"},
      {"test trades missing",
       [](qjson::Object& d) { first_fold(d)["testMetrics"].as_object().erase("closedTrades"); },
       "check walk-forward-members failed: the document has no valid "
       "/folds/0/testMetrics/closedTrades"},
      {"score as text", [](qjson::Object& d) { first_fold(d)["trainQualityScore"] = Value("1"); },
       "check walk-forward-members failed: the document has no valid /folds/0/trainQualityScore"},
      {"parameter without a name",
       [](qjson::Object& d) {
         first_fold(d)["params"].as_array()[1] =
             pair_of(Value::unsigned_integer(1), Value::from_f64(2.0));
       },
       "check walk-forward-members failed: the document has no valid /folds/0/params/1"},
      {"curve point outside the test window",
       [](qjson::Object& d) {
         first_fold(d)["testEquityCurve"].as_array()[1] =
             pair_of(Value::unsigned_integer(80), Value::from_f64(1.0));
       },
       "check walk-forward-members failed: the document has no valid /folds/0/testEquityCurve/1"},
      {"empty curve", [](qjson::Object& d) { first_fold(d)["testEquityCurve"] = qjson::Array{}; },
       "check walk-forward-members failed: the document has no valid /folds/0/testEquityCurve"},
  };
  for (const auto& c : cases) {
    const auto view = view_of(sealed(c.edit));
    ASSERT_FALSE(view.has_value()) << c.name;
    EXPECT_EQ(view.error(), c.message) << c.name;
  }

  EXPECT_EQ(view_of(Value("text")).error(),
            "check walk-forward-envelope failed: the document is not a JSON object");
}

TEST(WalkForwardViewTest, TheSealIsCheckedAgainstTheContent) {
  const Value genuine = sealed();
  const std::string fingerprint(genuine.find("walkForwardFingerprintSha256")->as_string());
  const std::string id(genuine.find("walkForwardId")->as_string());
  const struct {
    const char* name;
    Edit edit;  // of the sealed document
    const char* check;
    std::string detail;  // empty: not compared
  } cases[] = {
      {"identifier edited",
       [](qjson::Object& d) { d["walkForwardId"] = "TGWF-TAMPERED0000000000"; }, "walk-forward-id",
       "walkForwardId is TGWF-TAMPERED0000000000 but the fingerprint gives " + id},
      {"fingerprint edited",
       [](qjson::Object& d) { d["walkForwardFingerprintSha256"] = std::string(64, 'a'); },
       "walk-forward-fingerprint",
       "walkForwardFingerprintSha256 is " + std::string(64, 'a') + " but the document hashes to " +
           fingerprint},
      {"member edited under the old seal",
       [](qjson::Object& d) { d["universeSize"] = Value::unsigned_integer(10); },
       "walk-forward-fingerprint", ""},
      {"identifier missing", [](qjson::Object& d) { d.erase("walkForwardId"); },
       "walk-forward-envelope", "the document has no walkForwardId string"},
  };
  for (const auto& c : cases) {
    qjson::Object document = genuine.as_object();
    c.edit(document);
    const auto verified = verify_walk_forward(document);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error().check, c.check) << c.name;
    if (!c.detail.empty()) {
      EXPECT_EQ(verified.error().detail, c.detail) << c.name;
    }
  }
}

}  // namespace
}  // namespace tilvar
