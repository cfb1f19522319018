#include "tilvarscript_cuda_engine/cpu/backtest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cpu/indicator_parts.h"
#include "cpu/moving_averages.h"
#include "cpu/program.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"
#include "tilvarscript_cuda_engine/cpu/readers.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

constexpr std::uint64_t kDefaultAtrPeriod = 14;

using parts::nan_max;
using parts::nan_min;

// Two-decimal rounding, halves away from zero.
double round2(double x) { return std::round(x * 100.0) / 100.0; }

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

// Whether one lowered entry line signals its reversal at bar i.
bool line_signals_reversal(const std::string& line, Bars bars, std::size_t i,
                           const ExternalSeriesContext* context) {
  if (text::contains(line, "external(")) {
    std::optional<std::string> reversed;
    if (text::contains(line, "crosses above")) {
      reversed = replace_all(line, "crosses above", "crosses below");
    } else if (text::contains(line, "crosses below")) {
      reversed = replace_all(line, "crosses below", "crosses above");
    }
    if (reversed) {
      return eval_external_condition(*reversed, bars, i, context) == ExternalAnswer::True;
    }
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

enum class Side : std::uint8_t { None, Long, Short };

// The plan's exit settings, resolved once per run.
struct ExitRules {
  std::optional<double> take_profit_pct;
  std::optional<double> stop_loss_pct;
  std::optional<double> trailing_stop_pct;  // present only when it applies
  std::optional<double> take_profit_atr_multiple;
  std::optional<double> stop_loss_atr_multiple;
  std::uint64_t take_profit_atr_period = kDefaultAtrPeriod;
  std::uint64_t stop_loss_atr_period = kDefaultAtrPeriod;
  std::optional<std::uint64_t> timeout_bars;
  bool exit_on_entry_failure = false;  // rule X
};

std::optional<double> applying_positive(const std::optional<double>& value) {
  if (value && *value > 0.0) return value;
  return std::nullopt;
}

std::uint64_t atr_period(const std::optional<std::uint64_t>& period) {
  return period ? std::max<std::uint64_t>(*period, 1) : kDefaultAtrPeriod;
}

ExitRules exit_rules(const TilvarScriptPlan& plan) {
  ExitRules rules;
  rules.take_profit_pct = plan.take_profit_pct;
  rules.stop_loss_pct = plan.stop_loss_pct;
  rules.trailing_stop_pct = applying_positive(plan.trailing_stop_pct);
  rules.take_profit_atr_multiple = applying_positive(plan.take_profit_atr_multiple);
  rules.stop_loss_atr_multiple = applying_positive(plan.stop_loss_atr_multiple);
  rules.take_profit_atr_period = atr_period(plan.take_profit_atr_period);
  rules.stop_loss_atr_period = atr_period(plan.stop_loss_atr_period);
  if (plan.timeout_bars && *plan.timeout_bars != 0) rules.timeout_bars = plan.timeout_bars;
  // Without any profit-taking exit a position would otherwise only leave at the
  // stops or at the end of the data, so it leaves when its entry stops holding.
  const bool takes_profit = rules.take_profit_pct.has_value() ||
                            rules.take_profit_atr_multiple.has_value() ||
                            rules.timeout_bars.has_value();
  rules.exit_on_entry_failure = plan.signal_exit_on_entry_failure || !takes_profit;
  return rules;
}

class Run {
 public:
  Run(const BacktestRequest& request, const ExternalSeriesContext* context)
      : plan_(request.plan),
        bars_(request.bars),
        context_(context),
        rules_(exit_rules(request.plan)),
        fee_(request.fee_bps / 10000.0),
        fraction_(nan_min(nan_max(request.plan.size_fraction, 0.0), 1.0)),
        cash_(request.plan.capital),
        peak_(request.plan.capital) {}

  BacktestMetrics run(std::size_t first_entry_bar) {
    const std::size_t n = bars_.size();
    for (std::size_t i = kFirstEntryBar; i < n; ++i) {
      const double c = bars_[i].close;
      // The entry test below reads the cooldown as it stood before this bar's exit.
      const std::uint64_t cd = cooldown_;
      if (cooldown_ > 0) --cooldown_;
      mark_to_market(c);
      if (units_ != 0.0) {
        if (const std::optional<std::string_view> reason = exit_reason(i, c)) close(i, *reason);
      }
      if (i >= first_entry_bar && units_ == 0.0 && cash_ > 0.0 && cd == 0) {
        if (should_enter(plan_.entry_conditions, bars_, i, context_)) {
          open(i, Side::Long);
        } else if (!plan_.short_entry_conditions.empty() &&
                   should_enter(plan_.short_entry_conditions, bars_, i, context_)) {
          open(i, Side::Short);
        }
      }
    }
    if (units_ != 0.0) close(n - 1, "final_close");
    if (peak_ > 0.0) {
      const double dd = (peak_ - cash_) / peak_ * 100.0;
      max_drawdown_ = nan_max(max_drawdown_, dd);
    }
    return metrics();
  }

 private:
  void mark_to_market(double c) {
    const double equity = cash_ + units_ * c;
    peak_ = nan_max(peak_, equity);
    if (peak_ > 0.0) {
      const double dd = (peak_ - equity) / peak_ * 100.0;
      if (dd > max_drawdown_) max_drawdown_ = dd;
    }
  }

  std::optional<std::string_view> exit_reason(std::size_t i, double c) {
    ++bars_held_;
    const bool is_long = side_ == Side::Long;
    const double r = is_long ? (c - entry_price_) / entry_price_ * 100.0
                             : (entry_price_ - c) / entry_price_ * 100.0;
    double mark = 0.0;
    double retreat = 0.0;
    if (is_long) {
      high_mark_ = high_mark_ <= 0.0 ? c : nan_max(high_mark_, c);
      mark = high_mark_;
      retreat = (high_mark_ - c) / high_mark_ * 100.0;
    } else {
      low_mark_ = low_mark_ <= 0.0 ? c : nan_min(low_mark_, c);
      mark = low_mark_;
      retreat = (c - low_mark_) / low_mark_ * 100.0;
    }
    const bool trailing_hit =
        rules_.trailing_stop_pct && r > 0.0 && mark > 0.0 && retreat >= *rules_.trailing_stop_pct;

    if (entry_price_ > kGuard) {
      if (rules_.take_profit_atr_multiple && take_profit_atr_ > kGuard) {
        const double reach = *rules_.take_profit_atr_multiple * take_profit_atr_;
        if (is_long ? c >= entry_price_ + reach : c <= entry_price_ - reach) return "take_profit";
      }
      if (rules_.stop_loss_atr_multiple && stop_loss_atr_ > kGuard) {
        const double reach = *rules_.stop_loss_atr_multiple * stop_loss_atr_;
        if (is_long ? c <= entry_price_ - reach : c >= entry_price_ + reach) return "stop_loss";
      }
    }
    if (rules_.take_profit_pct && r >= *rules_.take_profit_pct) return "take_profit";
    if (rules_.stop_loss_pct && r <= -*rules_.stop_loss_pct) return "stop_loss";
    if (trailing_hit) return "trailing_stop";
    if (rules_.timeout_bars && bars_held_ >= *rules_.timeout_bars) return "timeout";
    if (is_long) {
      if (!plan_.signal_exit_on_entry_failure &&
          should_exit_on_signal(plan_.entry_conditions, bars_, i, context_)) {
        return "signal";
      }
      if (rules_.exit_on_entry_failure &&
          !should_enter(plan_.entry_conditions, bars_, i, context_)) {
        return "signal";
      }
    } else if (!plan_.short_entry_conditions.empty() &&
               !should_enter(plan_.short_entry_conditions, bars_, i, context_)) {
      return "signal";
    }
    return std::nullopt;
  }

  void open(std::size_t i, Side side) {
    const double c = bars_[i].close;
    stop_loss_atr_ = atr(bars_, i, rules_.stop_loss_atr_period);
    take_profit_atr_ = rules_.take_profit_atr_period == rules_.stop_loss_atr_period
                           ? stop_loss_atr_
                           : atr(bars_, i, rules_.take_profit_atr_period);
    const double alloc = fraction_ * cash_;
    if (side == Side::Long) {
      cash_ = cash_ - alloc;
      entry_price_ = c * (1.0 + fee_);
      units_ = alloc / entry_price_;
      high_mark_ = c;
      low_mark_ = 0.0;
    } else {
      cash_ = cash_ + alloc;
      entry_price_ = c * (1.0 - fee_);
      units_ = -alloc / entry_price_;
      low_mark_ = entry_price_;
      high_mark_ = 0.0;
    }
    entry_index_ = i;
    bars_held_ = 0;
    side_ = side;
  }

  void close(std::size_t x, std::string_view reason) {
    const double c = bars_[x].close;
    const bool is_long = side_ == Side::Long;
    const double exit_price = is_long ? c * (1.0 - fee_) : c * (1.0 + fee_);
    const double pnl = is_long ? (exit_price - entry_price_) / entry_price_ * 100.0
                               : (entry_price_ - exit_price) / entry_price_ * 100.0;
    trades_.push_back(Trade{.side = is_long ? "long" : "short",
                            .entry_index = entry_index_,
                            .exit_index = x,
                            .entry_price = entry_price_,
                            .exit_price = exit_price,
                            .pnl_pct = pnl,
                            .reason = std::string(reason)});
    cash_ = cash_ + units_ * exit_price;
    units_ = 0.0;
    side_ = Side::None;
    entry_price_ = 0.0;
    high_mark_ = 0.0;
    low_mark_ = 0.0;
    take_profit_atr_ = 0.0;
    stop_loss_atr_ = 0.0;
    bars_held_ = 0;
    cooldown_ = plan_.cooldown_bars.value_or(0);
  }

  BacktestMetrics metrics() {
    std::uint64_t wins = 0;
    for (const Trade& trade : trades_) {
      if (trade.pnl_pct > 0.0) ++wins;
    }
    const std::uint64_t count = trades_.size();
    const double win_share =
        static_cast<double>(wins) / static_cast<double>(std::max<std::uint64_t>(count, 1));
    BacktestMetrics m;
    m.mode = ExecutionMode::CpuReference;
    m.equity_final = round2(cash_);
    m.pnl_pct = round2((cash_ - plan_.capital) / plan_.capital * 100.0);
    m.max_drawdown_pct = round2(max_drawdown_);
    m.trades = count;
    m.win_rate_pct = round2(win_share * 100.0);
    m.bars_processed = bars_.size();
    m.strategy_name = plan_.name;
    m.asset = plan_.asset;
    m.trade_log = std::move(trades_);
    return m;
  }

  const TilvarScriptPlan& plan_;
  Bars bars_;
  const ExternalSeriesContext* context_;
  ExitRules rules_;
  double fee_;
  double fraction_;

  double cash_;
  double units_ = 0.0;
  Side side_ = Side::None;
  double entry_price_ = 0.0;
  std::uint64_t entry_index_ = 0;
  std::uint64_t bars_held_ = 0;
  double high_mark_ = 0.0;
  double low_mark_ = 0.0;
  double take_profit_atr_ = 0.0;
  double stop_loss_atr_ = 0.0;
  double peak_;
  double max_drawdown_ = 0.0;
  std::uint64_t cooldown_ = 0;
  std::vector<Trade> trades_;
};

}  // namespace

EngineResult<BacktestMetrics> run_cpu_reference(const BacktestRequest& request) {
  return run_reference_from_entry(request, nullptr, kFirstEntryBar);
}

EngineResult<BacktestMetrics> run_reference_from_entry(const BacktestRequest& request,
                                                       const ExternalSeriesContext* context,
                                                       std::size_t first_entry_bar) {
  if (request.bars.size() < kMinimumBars) {
    return tl::unexpected(EngineError::not_enough_bars(kMinimumBars, request.bars.size()));
  }
  return Run(request, context).run(first_entry_bar);
}

bool should_exit_on_signal(const std::vector<std::string>& long_conditions, Bars bars,
                           std::size_t i, const ExternalSeriesContext* context) {
  for (const std::string& line : long_conditions) {
    std::string_view rest = line;
    while (text::starts_with(rest, "and ")) rest.remove_prefix(4);
    while (text::starts_with(rest, "or ")) rest.remove_prefix(3);
    if (line_signals_reversal(text::ascii_lower(rest), bars, i, context)) return true;
  }
  return false;
}

namespace program {

// line_signals_reversal read once; `line` is the entry line as written.
Atom compile_reversal(std::string_view written, const ExternalSeriesContext* context) {
  std::string_view rest = written;
  while (text::starts_with(rest, "and ")) rest.remove_prefix(4);
  while (text::starts_with(rest, "or ")) rest.remove_prefix(3);
  const std::string line = text::ascii_lower(rest);
  if (text::contains(line, "external(")) {
    std::optional<std::string> reversed;
    if (text::contains(line, "crosses above")) {
      reversed = replace_all(line, "crosses above", "crosses below");
    } else if (text::contains(line, "crosses below")) {
      reversed = replace_all(line, "crosses below", "crosses above");
    }
    if (reversed) return compile_external(*reversed, context).value_or(never());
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
