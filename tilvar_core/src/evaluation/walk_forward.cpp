#include "tilvar_core/evaluation/walk_forward.h"

#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/sha256.h"
#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/memory_budget.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvar_core/requests/bar_time_members.h"
#include "tilvar_core/requests/external_series_input.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/equity_observer.h"
#include "tilvarscript_cuda_engine/sweep.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;
namespace keys = walk_forward_keys;

namespace {

struct Windows {
  std::uint64_t train = 0;
  std::uint64_t test = 0;
  std::uint64_t step = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

struct Fold {
  std::uint64_t start = 0;  // of the training window
  CandidateOutcome best;
  double test_score = 0.0;
  tce::BacktestMetrics test_metrics;
};

tl::expected<std::optional<std::uint64_t>, std::string> optional_unsigned(const Value& input,
                                                                          std::string_view key) {
  if (input.find(key) == nullptr) return std::optional<std::uint64_t>();
  auto value = unsigned_member(input, key);
  if (!value) return failure(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

Value window(std::uint64_t begin, std::uint64_t end) {
  return qjson::Array{Value::unsigned_integer(begin), Value::unsigned_integer(end)};
}

// The fold starts: A + kS while the test window ends at or before B.
std::vector<std::uint64_t> fold_starts(const Windows& w) {
  std::vector<std::uint64_t> starts;
  if (w.train > w.to || w.test > w.to) return starts;  // keeps the span from wrapping
  const std::uint64_t span = w.train + w.test;
  for (std::uint64_t start = w.from; start <= w.to && w.to - start >= span;) {
    starts.push_back(start);
    if (w.to - start - span < w.step) break;  // the next test window would pass B
    start += w.step;
  }
  return starts;
}

tl::expected<Windows, std::string> read_windows(const Value& input, std::size_t bar_count) {
  Windows w;
  auto train = unsigned_member(input, "train");
  if (!train) return failure(std::move(train.error()));
  auto test = unsigned_member(input, "test");
  if (!test) return failure(std::move(test.error()));
  auto step = optional_unsigned(input, "step");
  if (!step) return failure(std::move(step.error()));
  auto from = optional_unsigned(input, "from");
  if (!from) return failure(std::move(from.error()));
  auto to = optional_unsigned(input, "to");
  if (!to) return failure(std::move(to.error()));
  w.train = *train;
  w.test = *test;
  w.step = step->value_or(w.test);
  w.from = from->value_or(0);
  w.to = to->value_or(bar_count);

  // Training runs over its window alone, so that window must hold the
  // engine's minimum by itself.
  if (w.train < tce::cpu::kMinimumBars) {
    return failure(quoted("train") + " must be at least " + std::to_string(tce::cpu::kMinimumBars) +
                   " bars, the engine's minimum, not " + std::to_string(w.train));
  }
  if (w.test == 0) return failure(quoted("test") + " must be at least 1 bar");
  if (w.step == 0) return failure(quoted("step") + " must be at least 1 bar");
  if (w.to > bar_count) {
    return failure(quoted("to") + " is " + std::to_string(w.to) + ", beyond the " +
                   std::to_string(bar_count) + " bars");
  }
  if (w.from > w.to) return failure(quoted("from") + " is after " + quoted("to"));
  if (fold_starts(w).empty()) {
    return failure("no fold fits: train " + std::to_string(w.train) + " and test " +
                   std::to_string(w.test) + " need more than the " + std::to_string(w.to - w.from) +
                   " bars from " + std::to_string(w.from) + " to " + std::to_string(w.to));
  }
  return w;
}

// The test window's equity curve, taken from the position loop as it runs: one
// point at the window's first bar (the equity it opens with), one at every bar
// at which a position closed (the cash after the bar's last close) and one at
// the window's last bar; each is the equity the loop held at that bar, and a bar
// that is several of these gets the last. A position still open at the end is
// closed at the last bar, so the curve always ends with the run's final cash,
// whose two-decimal rounding is its equityFinal. Bars are written as indices
// into the whole bar list.
class TestWindowCurve final : public tce::cpu::EquityObserver {
 public:
  // `first` and `last` index the run's own bar list; `offset` is its first bar
  // in the whole list.
  TestWindowCurve(std::uint64_t offset, std::size_t first, std::size_t last)
      : offset_(offset), first_(first), last_(last) {}

  void on_bar(std::size_t bar, double equity) override {
    if (bar == first_ || bar == last_) put(bar, equity);
  }
  void on_exit(std::size_t bar, double equity) override { put(bar, equity); }

  Value points() const {
    qjson::Array points;
    for (const auto& [bar, equity] : points_) {
      points.push_back(
          qjson::Array{Value::unsigned_integer(offset_ + bar), Value::from_f64(equity)});
    }
    return points;
  }

 private:
  void put(std::size_t bar, double equity) {
    if (!points_.empty() && points_.back().first == bar) {
      points_.back().second = equity;
    } else {
      points_.emplace_back(bar, equity);
    }
  }

  std::uint64_t offset_;
  std::size_t first_;
  std::size_t last_;
  std::vector<std::pair<std::size_t, double>> points_;
};

// What one fold costs the answer, from measured runs: its entry in the
// document as it is built (about 9 KiB of values, its run and its place in the
// fold list) and as text (about 530 bytes with 4 parameters), and each point
// of its test curve, of which a window of M bars has at most M / 2 + 2.
constexpr std::uint64_t kFoldBytes = 10 << 10;
constexpr std::uint64_t kFoldPointBytes = 512;
constexpr std::uint64_t kFoldTextBytes = 400;
constexpr std::uint64_t kFoldParamTextBytes = 40;
constexpr std::uint64_t kFoldPointTextBytes = 40;

// The answer's folds held in memory, and their text, for `folds` folds.
struct FoldCost {
  std::uint64_t memory = 0;
  std::uint64_t text = 0;
};
FoldCost fold_cost(std::uint64_t folds, const Windows& w, std::uint64_t params) {
  const std::uint64_t points = w.test / 2 + 2;
  return {.memory = folds * (kFoldBytes + points * kFoldPointBytes),
          .text = folds *
                  (kFoldTextBytes + params * kFoldParamTextBytes + points * kFoldPointTextBytes)};
}

// (the sum of test returns / (folds × M)) / (the sum of training returns /
// (folds × N)); null when the divisor is 0 or not finite.
Value efficiency(const std::vector<Fold>& folds, const Windows& w) {
  double test_sum = 0.0;
  double train_sum = 0.0;
  for (const Fold& fold : folds) {
    test_sum = test_sum + fold.test_metrics.pnl_pct;
    train_sum = train_sum + fold.best.metrics.pnl_pct;
  }
  const double count = static_cast<double>(folds.size());
  const double divisor = train_sum / (count * static_cast<double>(w.train));
  if (divisor == 0.0 || !std::isfinite(divisor)) return Value();
  return Value::from_f64(test_sum / (count * static_cast<double>(w.test)) / divisor);
}

Value out_of_sample(const std::vector<Fold>& folds, const Windows& w) {
  double growth = 1.0;
  std::uint64_t trades = 0;
  double worst = 0.0;
  std::vector<const tce::ParamSet*> distinct;
  for (std::size_t i = 0; i < folds.size(); ++i) {
    const tce::BacktestMetrics& test = folds[i].test_metrics;
    growth = growth * (1.0 + test.pnl_pct / 100.0);
    trades += test.trades;
    // The largest figure; a NaN one (a run whose equity went NaN) is passed over.
    if (i == 0 || std::isnan(worst) || test.max_drawdown_pct > worst) worst = test.max_drawdown_pct;
    bool seen = false;
    for (const tce::ParamSet* set : distinct) seen = seen || *set == folds[i].best.params;
    if (!seen) distinct.push_back(&folds[i].best.params);
  }
  return qjson::Object{
      {keys::kClosedTrades, Value::unsigned_integer(trades)},
      {keys::kCompoundedReturnPct, Value::from_f64((growth - 1.0) * 100.0)},
      {keys::kDistinctBestSets, Value::unsigned_integer(distinct.size())},
      {keys::kEfficiency, efficiency(folds, w)},
      {keys::kWorstDrawdownPct, Value::from_f64(worst)},
  };
}

Value with_fingerprint(qjson::Object document) {
  return sealed(std::move(document), kWalkForwardSeal);
}

}  // namespace

tl::expected<Value, std::string> walk_forward_command(const Value& input,
                                                      const WalkForwardOptions& options) {
  auto object = input_object(input,
                             {"allowOddBars", "bars", "contract", "external", "feeBps", "from",
                              "step", "test", "to", "train", "universeSize"},
                             {"bars", "contract", "test", "train", "universeSize"});
  if (!object) return failure(std::move(object.error()));
  auto contract = string_member(input, "contract");
  if (!contract) return failure(std::move(contract.error()));
  auto universe_size = unsigned_member(input, "universeSize");
  if (!universe_size) return failure(std::move(universe_size.error()));
  auto bars = bars_member(input);
  if (!bars) return failure(std::move(bars.error()));
  double fee = 0.0;
  if (input.find("feeBps") != nullptr) {
    auto given = fee_member(input);
    if (!given) return failure(std::move(given.error()));
    fee = *given;
  }
  auto context = external_member(input, bars->size());
  if (!context) return failure(std::move(context.error()));
  auto windows = read_windows(input, bars->size());
  if (!windows) return failure(std::move(windows.error()));
  const Windows& w = *windows;
  if (*universe_size > kMaxUniverseSize) {
    return failure(quoted("universeSize") + " exceeds " + std::to_string(kMaxUniverseSize));
  }

  auto plan = parse_bounded_contract(*contract);
  if (!plan) return failure(std::move(plan.error()));
  const std::vector<std::uint64_t> starts = fold_starts(w);
  const std::vector<tce::ParamSpec> specs = tce::select_sweep_params(*plan);
  const std::uint64_t params = specs.size();
  const FoldCost cost = fold_cost(starts.size(), w, params);
  // The document must stay one the tool can read back (report --walk-forward).
  if (cost.text > kToolInputBound) {
    return failure(std::to_string(starts.size()) + " folds would write a document of about " +
                   std::to_string(cost.text >> 20) + " MiB, more than the " +
                   std::to_string(kToolInputBound >> 20) +
                   " MiB a document of the tool may hold; take a larger step or fewer bars");
  }
  // Every fold keeps only its best, but the universe's sets are held throughout.
  auto fits = check_sweep_fits({.rows = *universe_size,
                                .held_sets = *universe_size,
                                .listed = 1,
                                .in_flight = candidates_in_flight(*universe_size, options.threads),
                                .params = params,
                                .long_names = long_name_count(specs),
                                .bars = w.train,
                                .evaluated = true,
                                .answer_bytes = cost.memory},
                               options.memory_available);
  if (!fits) return failure(std::move(fits.error()));
  auto candidates =
      tce::build_param_sweep_candidate_range(*plan, *universe_size, 0, *universe_size);
  if (!candidates) return failure(candidates.error().render());

  const std::uint64_t total = starts.size() * candidates->size();
  const std::span<const tce::Bar> all_bars(*bars);
  std::vector<Fold> folds;
  qjson::Array fold_documents;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::uint64_t start = starts[k];
    const std::uint64_t test_begin = start + w.train;
    const std::uint64_t test_end = test_begin + w.test;
    const std::string fold_name = "fold " + std::to_string(k) + " ";

    std::optional<tce::ExternalSeriesContext> train_context;
    if (*context) train_context = external_series_window(**context, start, test_begin);
    const std::uint64_t done_before = k * candidates->size();
    CandidateListSource source(*candidates);
    auto training = evaluate_universe(
        UniverseEvaluationRequest{.plan = *plan,
                                  .candidates = source,
                                  .bars = all_bars.subspan(start, w.train),
                                  .fee_bps = fee,
                                  .context = train_context ? &*train_context : nullptr,
                                  .threads = options.threads,
                                  .top = 1,
                                  .progress =
                                      [&](std::uint64_t done) {
                                        if (options.hooks.progress)
                                          options.hooks.progress(done_before + done, total);
                                      },
                                  .cancel = options.hooks.cancel});
    if (!training) return failure(fold_name + "training failed: " + training.error());
    Fold fold{
        .start = start, .best = std::move(*training->best), .test_score = 0.0, .test_metrics = {}};

    // The literal reference over training and test bars, entries from the
    // test window on.
    std::optional<tce::ExternalSeriesContext> test_context;
    if (*context) test_context = external_series_window(**context, start, test_end);
    const tce::TilvarScriptPlan applied = tce::apply_sweep_params_to_plan(*plan, fold.best.params);
    const tce::BacktestRequest request{
        .plan = applied,
        .bars = std::vector<tce::Bar>(bars->begin() + static_cast<std::ptrdiff_t>(start),
                                      bars->begin() + static_cast<std::ptrdiff_t>(test_end)),
        .fee_bps = fee,
        .mode = tce::ExecutionMode::CpuReference};
    TestWindowCurve curve(start, static_cast<std::size_t>(w.train),
                          static_cast<std::size_t>(w.train + w.test - 1));
    auto tested =
        tce::cpu::run_reference_from_entry(request, test_context ? &*test_context : nullptr,
                                           static_cast<std::size_t>(w.train), &curve);
    if (!tested) return failure(fold_name + "test failed: " + tested.error().render());
    fold.test_metrics = std::move(*tested);
    fold.test_score = tce::strategy_quality_score_v2_for_metrics(
        fold.test_metrics, tilvar::benchmark_return_pct(all_bars.subspan(test_begin, w.test)));

    qjson::Object fold_document{
        {keys::kBestGlobalIndex, Value::unsigned_integer(fold.best.global_index)},
        {keys::kFold, Value::unsigned_integer(k)},
        {keys::kParams, tilvar::params_to_json(fold.best.params)},
        {keys::kTestEquityCurve, curve.points()},
        {keys::kTestMetrics, tilvar::metric_summary(fold.test_metrics)},
        {keys::kTestQualityScore, Value::from_f64(fold.test_score)},
        {keys::kTestWindow, window(test_begin, test_end)},
        {keys::kTrainMetrics, tilvar::metric_summary(fold.best.metrics)},
        {keys::kTrainQualityScore, Value::from_f64(fold.best.quality_score)},
        {keys::kTrainWindow, window(start, test_begin)},
    };
    if (auto times = window_times(all_bars, start, test_begin)) {
      fold_document.emplace(keys::kTrainWindowTimes, std::move(*times));
      fold_document.emplace(keys::kTestWindowTimes, *window_times(all_bars, test_begin, test_end));
    }
    fold_documents.emplace_back(std::move(fold_document));
    folds.push_back(std::move(fold));
  }

  qjson::Object document{
      {keys::kBarsFingerprint, tce::fingerprint_market_bars(*bars)},
      {keys::kContractSha256, qjson::sha256_bytes(*contract)},
      {keys::kFeeBps, Value::from_f64(fee)},
      {keys::kFolds, std::move(fold_documents)},
      {keys::kFrom, Value::unsigned_integer(w.from)},
      {keys::kOk, true},
      {keys::kOutOfSample, out_of_sample(folds, w)},
      {keys::kSchema, std::string(kWalkForwardSchema)},
      {keys::kStep, Value::unsigned_integer(w.step)},
      {keys::kTest, Value::unsigned_integer(w.test)},
      {keys::kTo, Value::unsigned_integer(w.to)},
      {keys::kTrain, Value::unsigned_integer(w.train)},
      {keys::kUniverseSize, Value::unsigned_integer(*universe_size)},
  };
  if (const Value* external = input.find("external")) {
    document.emplace(keys::kExternalSha256, qjson::sha256_value(*external));
  }
  return with_fingerprint(std::move(document));
}

void seal_walk_forward_document(Value& document) {
  const Value* schema = document.is_object() ? document.find(keys::kSchema) : nullptr;
  if (schema != nullptr && *schema == Value(kWalkForwardSchema)) reseal(document, kWalkForwardSeal);
}

}  // namespace tilvar
