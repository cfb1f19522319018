#include "tilvar_core/documents/walk_forward_view.h"

#include <limits>
#include <string_view>

#include "tilvar_core/documents/member_types.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/documents/receipt_keys.h"
#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/rules/document_checks.h"

namespace tilvar {

using qjson::Value;
namespace keys = walk_forward_keys;
namespace summary_keys = tilvar::receipt_keys;

namespace {

// The pointer to member `key` of the value at `parent`.
std::string child(const std::string& parent, std::string_view key) {
  return parent + "/" + std::string(key);
}

tl::unexpected<std::string> malformed(std::string_view pointer) {
  return tl::unexpected("the document has no valid " + std::string(pointer));
}

tl::expected<const Value*, std::string> member(const Value& value, const std::string& pointer) {
  const Value* found = qjson::value_at(value, pointer);
  if (found == nullptr) return malformed(pointer);
  return found;
}

tl::expected<std::uint64_t, std::string> count_at(const Value& value, const std::string& pointer) {
  const Value* found = qjson::value_at(value, pointer);
  if (found == nullptr || found->kind() != qjson::Kind::Unsigned) return malformed(pointer);
  return found->as_unsigned();
}

// A real, NaN for null (a non-finite figure).
tl::expected<double, std::string> real_at(const Value& value, const std::string& pointer) {
  const auto real = real_or_null(qjson::value_at(value, pointer));
  if (!real) return malformed(pointer);
  return *real;
}

tl::expected<FoldView, std::string> read_fold(const Value& document, std::size_t k) {
  const std::string at = child(child("", keys::kFolds), std::to_string(k));
  const std::string train_window = child(at, keys::kTrainWindow);
  const std::string test_window = child(at, keys::kTestWindow);
  const std::string test_metrics = child(at, keys::kTestMetrics);
  FoldView fold;
  const std::pair<std::uint64_t*, std::string> counts[] = {
      {&fold.fold, child(at, keys::kFold)},
      {&fold.train_begin, child(train_window, "0")},
      {&fold.train_end, child(train_window, "1")},
      {&fold.test_begin, child(test_window, "0")},
      {&fold.test_end, child(test_window, "1")},
      {&fold.best_index, child(at, keys::kBestGlobalIndex)},
      {&fold.train_trades, child(child(at, keys::kTrainMetrics), summary_keys::kClosedTrades)},
      {&fold.test_trades, child(test_metrics, summary_keys::kClosedTrades)},
  };
  for (const auto& [target, pointer] : counts) {
    auto value = count_at(document, pointer);
    if (!value) return tl::unexpected(std::move(value.error()));
    *target = *value;
  }
  if (fold.test_end <= fold.test_begin) return malformed(test_window);
  const std::pair<double*, std::string> reals[] = {
      {&fold.train_return, child(child(at, keys::kTrainMetrics), summary_keys::kTotalReturnPct)},
      {&fold.test_return, child(test_metrics, summary_keys::kTotalReturnPct)},
      {&fold.train_score, child(at, keys::kTrainQualityScore)},
      {&fold.test_score, child(at, keys::kTestQualityScore)},
  };
  for (const auto& [target, pointer] : reals) {
    auto value = real_at(document, pointer);
    if (!value) return tl::unexpected(std::move(value.error()));
    *target = *value;
  }
  // The test window's first bar time, shown on the curve's axis; a document
  // of bars without times has none.
  const std::string times_at = child(at, keys::kTestWindowTimes);
  if (auto times = member(document, times_at)) {
    if (!(*times)->is_array() || (*times)->as_array().size() != 2 ||
        !(*times)->as_array()[0].is_string() || !(*times)->as_array()[1].is_string()) {
      return malformed(times_at);
    }
    fold.test_first_time = std::string((*times)->as_array()[0].as_string());
  }
  const std::string params_at = child(at, keys::kParams);
  auto params = member(document, params_at);
  if (!params || !(*params)->is_array()) return malformed(params_at);
  for (std::size_t i = 0; i < (*params)->as_array().size(); ++i) {
    const std::string pair = child(params_at, std::to_string(i));
    auto name = member(document, child(pair, "0"));
    auto value = real_at(document, child(pair, "1"));
    if (!name || !(*name)->is_string() || !value) return malformed(pair);
    fold.params.emplace_back(std::string((*name)->as_string()), *value);
  }
  const std::string curve_at = child(at, keys::kTestEquityCurve);
  auto curve = member(document, curve_at);
  if (!curve || !(*curve)->is_array() || (*curve)->as_array().empty()) return malformed(curve_at);
  for (std::size_t i = 0; i < (*curve)->as_array().size(); ++i) {
    const std::string point = child(curve_at, std::to_string(i));
    auto bar = count_at(document, child(point, "0"));
    auto equity = real_at(document, child(point, "1"));
    if (!bar || !equity || *bar < fold.test_begin || *bar >= fold.test_end) return malformed(point);
    fold.curve.emplace_back(*bar, *equity);
  }
  return fold;
}

// What the checks have established so far; each check reads what those before
// it established and adds its part of the view.
struct Verification {
  const Value& document;
  std::string_view fingerprint;
  WalkForwardView view;
};

using CheckResult = tl::expected<void, std::string>;

tl::unexpected<std::string> found(std::string detail) { return tl::unexpected(std::move(detail)); }

CheckResult check_envelope(Verification& v) {
  const Value& document = v.document;
  if (!document.is_object()) return found("the document is not a JSON object");
  const Value* schema = document.find(keys::kSchema);
  if (schema == nullptr || !(*schema == Value(kWalkForwardSchema))) {
    return found("the schema is not " + std::string(kWalkForwardSchema));
  }
  const Value* fingerprint = document.find(keys::kFingerprint);
  if (fingerprint == nullptr || !fingerprint->is_string()) {
    return found(std::string("the document has no ") + keys::kFingerprint + " string");
  }
  const Value* id = document.find(keys::kWalkForwardId);
  if (id == nullptr || !id->is_string()) {
    return found(std::string("the document has no ") + keys::kWalkForwardId + " string");
  }
  v.fingerprint = fingerprint->as_string();
  v.view.id = id->as_string();
  return {};
}

CheckResult check_fingerprint(Verification& v) {
  return check_seal_fingerprint(v.document.as_object(), kWalkForwardSeal, "the document");
}

CheckResult check_id(Verification& v) {
  return check_seal_id(v.view.id, v.fingerprint, kWalkForwardSeal);
}

CheckResult check_members(Verification& v) {
  const Value& document = v.document;
  WalkForwardView& view = v.view;
  for (const auto& [target, key] :
       {std::pair{&view.train, keys::kTrain}, std::pair{&view.test, keys::kTest},
        std::pair{&view.universe, keys::kUniverseSize}}) {
    auto value = count_at(document, child("", key));
    if (!value) return tl::unexpected(std::move(value.error()));
    *target = *value;
  }
  const std::string out_of_sample = child("", keys::kOutOfSample);
  auto compounded = real_at(document, child(out_of_sample, keys::kCompoundedReturnPct));
  if (!compounded) return tl::unexpected(std::move(compounded.error()));
  view.compounded = *compounded;
  // Any value is accepted here; only a number is drawn, anything else as n/a.
  auto efficiency = member(document, child(out_of_sample, keys::kEfficiency));
  if (!efficiency) return tl::unexpected(std::move(efficiency.error()));
  if ((*efficiency)->is_number()) view.efficiency = (*efficiency)->number_as_f64();
  const std::string folds_at = child("", keys::kFolds);
  auto folds = member(document, folds_at);
  if (!folds || !(*folds)->is_array() || (*folds)->as_array().empty()) return malformed(folds_at);
  for (std::size_t k = 0; k < (*folds)->as_array().size(); ++k) {
    auto fold = read_fold(document, k);
    if (!fold) return tl::unexpected(std::move(fold.error()));
    view.folds.push_back(std::move(*fold));
  }
  return {};
}

constexpr NamedCheck<Verification> kChecks[] = {
    {kCheckWalkForwardEnvelope, check_envelope},
    {kCheckWalkForwardFingerprint, check_fingerprint},
    {kCheckWalkForwardId, check_id},
    {kCheckWalkForwardMembers, check_members},
};

}  // namespace

tl::expected<VerifiedWalkForward, CheckFailure> verify_walk_forward(const Value& document) {
  Verification verification{document, {}, {}};
  auto passed = run_check_table(kChecks, verification, false);
  if (!passed) return tl::unexpected(std::move(passed.error()));
  VerifiedWalkForward verified;
  verified.checks = std::move(*passed);
  verified.view = std::move(verification.view);
  return verified;
}

}  // namespace tilvar
