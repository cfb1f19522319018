// The engine's whole road for arbitrary contract text: parse, materialise a
// candidate universe whose size (1 to 100) comes from the input, apply one
// candidate and backtest it over a fixed list of generated bars. Checked: parse
// failures are Parse errors with their rendered prefix; value grids are short
// ascending lists or integer bounds; a range is exactly the requested
// candidates, distinct, valid, canonically named, and any sub-range is the
// matching slice of the whole; applying is deterministic; the backtest always
// runs on enough bars and its metrics and trades are consistent with the plan
// (indices inside the bars, one position at a time, cooldown and timeout
// respected, exit reasons only from exits the plan has).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace {

namespace engine = tilvarscript_cuda_engine;

// Bounds the work per input to well under 100 ms: windows are cut to the bars,
// so a backtest costs about (atoms) x (visited bars) x (one window), and atoms
// beyond a few add no path the condition target does not already reach.
constexpr std::size_t kMaxContractBytes = 4096;
constexpr std::size_t kMaxAtoms = 8;
constexpr std::size_t kBarCount = 80;
constexpr double kFeeBps = 10.0;

const std::vector<engine::Bar>& bars() {
  static const std::vector<engine::Bar> list = tilvar_fuzz::generated_bars(kBarCount);
  return list;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void check_range_failure(const engine::EngineError& error) {
  FUZZ_CHECK(error.kind() == engine::EngineError::Kind::Parse);
  const std::string& m = error.message();
  FUZZ_CHECK(m == "candidate range is outside the declared sweep universe" ||
             m == "candidate range requires at least one sweep parameter" ||
             starts_with(m, "candidate universe materialized "));
}

// Integers beyond 2^53 share doubles, so distinct positions of an integer grid
// that large can carry equal values; below it every set must differ.
bool exactly_representable(const engine::ParamSet& set) {
  for (const auto& [name, value] : set) {
    if (!(std::fabs(value) < 0x1p53)) return false;
  }
  return true;
}

void check_candidates(const std::vector<engine::Candidate>& range, std::uint64_t start,
                      std::uint64_t end) {
  FUZZ_CHECK(range.size() == end - start);
  for (std::size_t k = 0; k < range.size(); ++k) {
    const engine::Candidate& candidate = range[k];
    FUZZ_CHECK(candidate.index == start + k);
    FUZZ_CHECK(engine::is_valid_combo(candidate.params));
    for (std::size_t p = 0; p < candidate.params.size(); ++p) {
      const std::string& name = candidate.params[p].first;
      const auto canonical = engine::canonical_sweep_param_name(name);
      FUZZ_CHECK(canonical.has_value() && *canonical == name);
      for (std::size_t q = 0; q < p; ++q) FUZZ_CHECK(candidate.params[q].first != name);
    }
    if (exactly_representable(candidate.params)) {
      for (std::size_t j = 0; j < k; ++j) FUZZ_CHECK(!(range[j].params == candidate.params));
    }
  }
}

// Real grids are short ascending lists of finite values at least 1e-9 apart;
// integer grids are held by their bounds.
void check_grids(const engine::TilvarScriptPlan& plan) {
  for (const engine::ParamSpec& declared : engine::select_sweep_params(plan)) {
    const engine::ParamValues grid = engine::param_values(declared);
    if (grid.is_integer_range()) {
      FUZZ_CHECK(grid.range_first() <= grid.range_last());
      continue;
    }
    const std::vector<double>& values = grid.listed_values();
    FUZZ_CHECK(values.size() <= 20);
    for (std::size_t k = 0; k < values.size(); ++k) {
      FUZZ_CHECK(std::isfinite(values[k]));
      if (k > 0) FUZZ_CHECK(values[k] - values[k - 1] >= 1e-9);
    }
  }
}

bool is_exit_reason(std::string_view reason) {
  for (const std::string_view known :
       {"take_profit", "stop_loss", "trailing_stop", "timeout", "signal", "final_close"}) {
    if (reason == known) return true;
  }
  return false;
}

void check_metrics(const engine::BacktestMetrics& metrics, const engine::TilvarScriptPlan& plan) {
  FUZZ_CHECK(metrics.mode == engine::ExecutionMode::CpuReference);
  FUZZ_CHECK(metrics.bars_processed == kBarCount);
  FUZZ_CHECK(metrics.trades == metrics.trade_log.size());
  FUZZ_CHECK(metrics.strategy_name == plan.name);
  FUZZ_CHECK(metrics.asset == plan.asset);
  FUZZ_CHECK(metrics.win_rate_pct >= 0.0 && metrics.win_rate_pct <= 100.0);
  FUZZ_CHECK(!(metrics.max_drawdown_pct < 0.0));

  const std::uint64_t timeout = plan.timeout_bars.value_or(0);
  const std::uint64_t cooldown = plan.cooldown_bars.value_or(0);
  const bool takes_profit =
      plan.take_profit_pct.has_value() || plan.take_profit_atr_multiple.value_or(0.0) > 0.0;
  const bool stops_loss =
      plan.stop_loss_pct.has_value() || plan.stop_loss_atr_multiple.value_or(0.0) > 0.0;
  const bool trails = plan.trailing_stop_pct.value_or(0.0) > 0.0;

  for (std::size_t k = 0; k < metrics.trade_log.size(); ++k) {
    const engine::Trade& trade = metrics.trade_log[k];
    FUZZ_CHECK(trade.entry_index >= engine::cpu::kFirstEntryBar);
    FUZZ_CHECK(trade.entry_index <= trade.exit_index);
    FUZZ_CHECK(trade.exit_index < kBarCount);
    FUZZ_CHECK(trade.side == "long" || trade.side == "short");
    FUZZ_CHECK(trade.side == "long" ? !plan.entry_conditions.empty()
                                    : !plan.short_entry_conditions.empty());
    FUZZ_CHECK(is_exit_reason(trade.reason));
    const std::uint64_t held = trade.exit_index - trade.entry_index;
    if (timeout != 0) FUZZ_CHECK(held <= timeout);
    if (trade.reason == "timeout") FUZZ_CHECK(timeout != 0 && held == timeout);
    if (trade.reason == "take_profit") FUZZ_CHECK(takes_profit);
    if (trade.reason == "stop_loss") FUZZ_CHECK(stops_loss);
    if (trade.reason == "trailing_stop") FUZZ_CHECK(trails);
    if (trade.reason == "final_close") {
      FUZZ_CHECK(k + 1 == metrics.trade_log.size());
      FUZZ_CHECK(trade.exit_index == kBarCount - 1);
    }
    if (k > 0) {
      // An exit and a new entry may share a bar; otherwise the cooldown bars
      // after the exit stay flat.
      const std::uint64_t previous_exit = metrics.trade_log[k - 1].exit_index;
      FUZZ_CHECK(trade.entry_index >= previous_exit);
      const std::uint64_t flat = trade.entry_index - previous_exit;
      FUZZ_CHECK(flat == 0 || flat > cooldown);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxContractBytes) return -1;
  const std::string_view text = tilvar_fuzz::as_text(data, size);

  const auto parsed = engine::parse_tilvarscript_plan(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().kind() == engine::EngineError::Kind::Parse);
    FUZZ_CHECK(starts_with(parsed.error().render(), "TilvarScript parse error: "));
    return 0;
  }
  const engine::TilvarScriptPlan& plan = *parsed;
  std::size_t atoms = 0;
  for (const auto* list : {&plan.entry_conditions, &plan.short_entry_conditions}) {
    for (const std::string& line : *list) atoms += engine::cpu::condition_atoms(line).size();
  }
  if (atoms > kMaxAtoms) return -1;
  FUZZ_CHECK(!plan.entry_conditions.empty() || !plan.short_entry_conditions.empty());
  // Percent exits are set only by values with a "%".
  FUZZ_CHECK((!plan.take_profit_pct && !plan.stop_loss_pct && !plan.trailing_stop_pct) ||
             text.find('%') != std::string_view::npos);

  check_grids(plan);

  const std::uint64_t digest = tilvar_fuzz::input_digest(text);
  const std::uint64_t universe = 1 + digest % 100;
  engine::TilvarScriptPlan applied = plan;
  const auto range = engine::build_param_sweep_candidate_range(plan, universe, 0, universe);
  if (range) {
    check_candidates(*range, 0, universe);
    const std::uint64_t start = (digest >> 8) % universe;
    const auto tail = engine::build_param_sweep_candidate_range(plan, universe, start, universe);
    FUZZ_CHECK(tail.has_value());
    check_candidates(*tail, start, universe);
    for (std::size_t k = 0; k < tail->size(); ++k) FUZZ_CHECK((*tail)[k] == (*range)[start + k]);

    const engine::ParamSet& chosen = (*range)[(digest >> 16) % universe].params;
    applied = engine::apply_sweep_params_to_plan(plan, chosen);
    const std::string applied_bits = tilvar_fuzz::plan_bits(applied);
    FUZZ_CHECK(tilvar_fuzz::plan_bits(engine::apply_sweep_params_to_plan(plan, chosen)) ==
               applied_bits);
    FUZZ_CHECK(tilvar_fuzz::plan_bits(engine::apply_params(plan, chosen)) == applied_bits);
  } else {
    check_range_failure(range.error());
  }

  engine::BacktestRequest request;
  request.plan = applied;
  request.bars = bars();
  request.fee_bps = kFeeBps;
  const auto metrics = engine::cpu::run_cpu_reference(request);
  FUZZ_CHECK(metrics.has_value());
  check_metrics(*metrics, applied);
  return 0;
}
