#include "tilvarscript_cuda_engine/cpu/backtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cpu/moving_averages.h"
#include "cpu/position_loop.h"
#include "cpu/program.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"
#include "tilvarscript_cuda_engine/cpu/readers.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

using text::replace_all;

// The moving average whose pair crossing a lowered entry line reverses: the
// first of the table the line names with at least two periods ("wma" is
// skipped for lines that mention "vwma"), and those periods.
struct ReversalPair {
  const NamedMovingAverage* average = nullptr;
  std::vector<std::uint64_t> periods;
};

ReversalPair reversal_pair(const std::string& line) {
  for (const NamedMovingAverage& candidate : kMovingAverages) {
    if (candidate.name == "wma" && text::contains(line, "vwma")) continue;
    if (!text::contains(line, candidate.name)) continue;
    std::vector<std::uint64_t> periods = periods_in(line, candidate.name);
    if (periods.size() < 2) continue;
    return {&candidate, std::move(periods)};
  }
  return {};
}

// An external line that crosses, with its crossing turned the other way; its
// reversal is that line holding. nullopt for any other line.
std::optional<std::string> reversed_external_line(const std::string& line) {
  if (!text::contains(line, "external(")) return std::nullopt;
  if (text::contains(line, "crosses above")) {
    return replace_all(line, "crosses above", "crosses below");
  }
  if (text::contains(line, "crosses below")) {
    return replace_all(line, "crosses below", "crosses above");
  }
  return std::nullopt;
}

// An entry line as the reversal rules read it: its leading connectors
// dropped, lowered.
std::string reversal_text(std::string_view line) {
  std::string_view rest = line;
  while (text::starts_with(rest, "and ")) rest.remove_prefix(4);
  while (text::starts_with(rest, "or ")) rest.remove_prefix(3);
  return text::ascii_lower(rest);
}

// Whether one lowered entry line signals its reversal at bar i.
bool line_signals_reversal(const std::string& line, Bars bars, std::size_t i,
                           const ExternalSeriesContext* context) {
  if (const std::optional<std::string> reversed = reversed_external_line(line)) {
    return eval_external_condition(*reversed, bars, i, context) == ExternalAnswer::True;
  }
  if (i == 0 || i >= bars.size() || !text::contains(line, "crosses above")) return false;
  const auto [average, periods] = reversal_pair(line);
  if (average == nullptr) return false;
  const double a_before = average->function(bars, i - 1, periods[0]);
  const double b_before = average->function(bars, i - 1, periods[1]);
  const double a_now = average->function(bars, i, periods[0]);
  const double b_now = average->function(bars, i, periods[1]);
  return a_before >= b_before && a_now < b_now;
}

// The reference's conditions: the plan's text, read again at every bar.
class TextSignals {
 public:
  TextSignals(const TilvarScriptPlan& plan, Bars bars, const ExternalSeriesContext* context)
      : plan_(plan),
        bars_(bars),
        context_(context),
        stop_loss_atr_period_(position::atr_period(plan.stop_loss_atr_period)),
        take_profit_atr_period_(position::atr_period(plan.take_profit_atr_period)) {}

  bool enters_long(std::size_t i) const {
    return should_enter(plan_.entry_conditions, bars_, i, context_);
  }
  bool has_short() const { return !plan_.short_entry_conditions.empty(); }
  bool enters_short(std::size_t i) const {
    return should_enter(plan_.short_entry_conditions, bars_, i, context_);
  }
  bool reverses(std::size_t i) const {
    return should_exit_on_signal(plan_.entry_conditions, bars_, i, context_);
  }
  double stop_loss_atr(std::size_t i) const { return atr(bars_, i, stop_loss_atr_period_); }
  double take_profit_atr(std::size_t i) const { return atr(bars_, i, take_profit_atr_period_); }

 private:
  const TilvarScriptPlan& plan_;
  Bars bars_;
  const ExternalSeriesContext* context_;
  std::uint64_t stop_loss_atr_period_;
  std::uint64_t take_profit_atr_period_;
};

}  // namespace

EngineResult<BacktestMetrics> run_cpu_reference(const BacktestRequest& request) {
  return run_reference_from_entry(request, nullptr, kFirstEntryBar);
}

EngineResult<BacktestMetrics> run_reference_from_entry(const BacktestRequest& request,
                                                       const ExternalSeriesContext* context,
                                                       std::size_t first_entry_bar,
                                                       EquityObserver* observer) {
  if (request.bars.size() < kMinimumBars) {
    return tl::unexpected(EngineError::not_enough_bars(kMinimumBars, request.bars.size()));
  }
  TextSignals signals(request.plan, request.bars, context);
  if (observer != nullptr) {
    return position::Run(request.plan, request.bars, request.fee_bps, signals,
                         position::Watched{observer})
        .run(first_entry_bar);
  }
  return position::Run(request.plan, request.bars, request.fee_bps, signals).run(first_entry_bar);
}

bool should_exit_on_signal(const std::vector<std::string>& long_conditions, Bars bars,
                           std::size_t i, const ExternalSeriesContext* context) {
  for (const std::string& line : long_conditions) {
    if (line_signals_reversal(reversal_text(line), bars, i, context)) return true;
  }
  return false;
}

namespace program {

// line_signals_reversal read once; `line` is the entry line as written.
Atom compile_reversal(std::string_view written, const ExternalSeriesContext* context) {
  const std::string line = reversal_text(written);
  if (const std::optional<std::string> reversed = reversed_external_line(line)) {
    return compile_external(*reversed, context).value_or(never());
  }
  if (!text::contains(line, "crosses above")) return never();
  const auto [average, periods] = reversal_pair(line);
  if (average == nullptr) return never();
  // a[i - 1] >= b[i - 1] && a[i] < b[i]: b crosses up through a.
  return cross_up(of(series(average->indicator, periods[1])),
                  of(series(average->indicator, periods[0])));
}

}  // namespace program

}  // namespace tilvarscript_cuda_engine::cpu
