// The kernel reads each distinct condition line of the range once into atoms
// (compare two operands, or detect a crossing), takes every indicator value from
// series built once per range, and runs the same position loop as the reference
// over those atoms. The reference loop stays the definition: the differential
// test and the range-kernel fuzz target hold the two to the same bits.
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/catalogue.h"
#include "cpu/indicator_parts.h"
#include "cpu/program.h"
#include "cpu/series.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// An operand in evaluable form: a series of the range, or a number.
struct Value {
  const double* series = nullptr;
  double number = 0.0;

  double at(std::size_t i) const { return series != nullptr ? series[i] : number; }
};

struct Step {
  program::Op op = program::Op::False;
  bool opens_group = false;  // joined by "or" to the atoms before it
  Value x;
  Value y;

  bool holds(std::size_t i) const {
    switch (op) {
      case program::Op::False:
        return false;
      case program::Op::Greater:
        return x.at(i) > y.at(i);
      case program::Op::CrossUp:
        return x.at(i - 1) <= y.at(i - 1) && x.at(i) > y.at(i);
    }
    return false;
  }
};

// A condition list: "and" binds tighter than "or"; an empty list is false.
// Every atom of the reference is free of effects, so a decided group stops.
inline bool list_holds(const std::vector<Step>& steps, std::size_t i) {
  if (steps.empty()) return false;
  bool group = true;
  for (const Step& step : steps) {
    if (step.opens_group) {
      if (group) return true;
      group = true;
    }
    if (group && !step.holds(i)) group = false;
  }
  return group;
}

// Turns condition text into steps, once per distinct line of the range.
class Compiler {
 public:
  Compiler(Bars bars, const ExternalSeriesContext* context)
      : cache_(bars, context), context_(context) {}

  void conditions(const std::vector<std::string>& lines, std::vector<Step>& out) {
    out.clear();
    for (const std::string& line : lines) {
      for (Step step : line_steps(line)) {
        if (out.empty()) step.opens_group = false;
        out.push_back(step);
      }
    }
  }

  // The reversal exit: any line that signals it.
  void reversals(const std::vector<std::string>& lines, std::vector<Step>& out) {
    out.clear();
    for (const std::string& line : lines) {
      Step step = reversal_step(line);
      step.opens_group = !out.empty();
      out.push_back(step);
    }
  }

  const double* series(const program::SeriesSpec& spec) { return cache_.get(spec); }

 private:
  Value value(const program::Operand& operand) {
    if (!operand.is_series) return {.series = nullptr, .number = operand.number};
    return {.series = cache_.get(operand.spec), .number = 0.0};
  }

  Step step(const program::Atom& atom) {
    return {.op = atom.op, .opens_group = false, .x = value(atom.x), .y = value(atom.y)};
  }

  const std::vector<Step>& line_steps(const std::string& line) {
    auto found = lines_.find(line);
    if (found != lines_.end()) return found->second;
    std::vector<Step> steps;
    for (const auto& [connector, atom] : condition_atoms(line)) {
      const std::string lowered = text::ascii_lower(leading_connector(atom).second);
      std::optional<program::Atom> compiled = program::compile_external(lowered, context_);
      if (!compiled) compiled = compile_catalogue(lowered);
      Step s = step(*compiled);
      s.opens_group = connector == ConditionConnector::Or;
      steps.push_back(s);
    }
    return lines_.emplace(line, std::move(steps)).first->second;
  }

  Step reversal_step(const std::string& line) {
    auto found = reversals_.find(line);
    if (found != reversals_.end()) return found->second;
    const Step s = step(program::compile_reversal(line, context_));
    reversals_.emplace(line, s);
    return s;
  }

  series::Cache cache_;
  const ExternalSeriesContext* context_;
  std::unordered_map<std::string, std::vector<Step>> lines_;
  std::unordered_map<std::string, Step> reversals_;
};

constexpr std::uint64_t kDefaultAtrPeriod = 14;

using parts::nan_max;
using parts::nan_min;

double round2(double x) { return std::round(x * 100.0) / 100.0; }

std::optional<double> applying_positive(const std::optional<double>& value) {
  if (value && *value > 0.0) return value;
  return std::nullopt;
}

std::uint64_t atr_period(const std::optional<std::uint64_t>& period) {
  return period ? std::max<std::uint64_t>(*period, 1) : kDefaultAtrPeriod;
}

enum class Side : std::uint8_t { None, Long, Short };

// One candidate's compiled conditions, in buffers reused across candidates.
struct CompiledPlan {
  std::vector<Step> entry;
  std::vector<Step> short_entry;
  std::vector<Step> reversal;
};

// The reference's position loop over compiled conditions. Kept line for line
// beside backtest.cpp's Run: every branch and every operation in the same order.
class Run {
 public:
  Run(const TilvarScriptPlan& plan, const CompiledPlan& compiled, Compiler& compiler, Bars bars,
      double fee_bps)
      : plan_(plan), compiled_(compiled), bars_(bars), fee_(fee_bps / 10000.0) {
    take_profit_pct_ = plan.take_profit_pct;
    stop_loss_pct_ = plan.stop_loss_pct;
    trailing_stop_pct_ = applying_positive(plan.trailing_stop_pct);
    take_profit_atr_multiple_ = applying_positive(plan.take_profit_atr_multiple);
    stop_loss_atr_multiple_ = applying_positive(plan.stop_loss_atr_multiple);
    if (plan.timeout_bars && *plan.timeout_bars != 0) timeout_bars_ = plan.timeout_bars;
    const bool takes_profit = take_profit_pct_.has_value() ||
                              take_profit_atr_multiple_.has_value() || timeout_bars_.has_value();
    exit_on_entry_failure_ = plan.signal_exit_on_entry_failure || !takes_profit;
    // The ATR at entry only matters where an ATR exit applies.
    if (take_profit_atr_multiple_) {
      take_profit_atr_series_ = compiler.series(
          program::series(program::Indicator::Atr, atr_period(plan.take_profit_atr_period)));
    }
    if (stop_loss_atr_multiple_) {
      stop_loss_atr_series_ = compiler.series(
          program::series(program::Indicator::Atr, atr_period(plan.stop_loss_atr_period)));
    }
    fraction_ = nan_min(nan_max(plan.size_fraction, 0.0), 1.0);
    trades_.reserve(16);
    cash_ = plan.capital;
    peak_ = plan.capital;
  }

  BacktestMetrics run(std::size_t first_entry_bar) {
    const std::size_t n = bars_.size();
    for (std::size_t i = kFirstEntryBar; i < n; ++i) {
      const double c = bars_[i].close;
      const std::uint64_t cd = cooldown_;
      if (cooldown_ > 0) --cooldown_;
      mark_to_market(c);
      if (units_ != 0.0) {
        if (const std::optional<std::string_view> reason = exit_reason(i, c)) close(i, *reason);
      }
      if (i >= first_entry_bar && units_ == 0.0 && cash_ > 0.0 && cd == 0) {
        if (list_holds(compiled_.entry, i)) {
          open(i, Side::Long);
        } else if (!compiled_.short_entry.empty() && list_holds(compiled_.short_entry, i)) {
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
        trailing_stop_pct_ && r > 0.0 && mark > 0.0 && retreat >= *trailing_stop_pct_;

    if (entry_price_ > kGuard) {
      if (take_profit_atr_multiple_ && take_profit_atr_ > kGuard) {
        const double reach = *take_profit_atr_multiple_ * take_profit_atr_;
        if (is_long ? c >= entry_price_ + reach : c <= entry_price_ - reach) return "take_profit";
      }
      if (stop_loss_atr_multiple_ && stop_loss_atr_ > kGuard) {
        const double reach = *stop_loss_atr_multiple_ * stop_loss_atr_;
        if (is_long ? c <= entry_price_ - reach : c >= entry_price_ + reach) return "stop_loss";
      }
    }
    if (take_profit_pct_ && r >= *take_profit_pct_) return "take_profit";
    if (stop_loss_pct_ && r <= -*stop_loss_pct_) return "stop_loss";
    if (trailing_hit) return "trailing_stop";
    if (timeout_bars_ && bars_held_ >= *timeout_bars_) return "timeout";
    if (is_long) {
      if (!plan_.signal_exit_on_entry_failure && list_holds(compiled_.reversal, i)) {
        return "signal";
      }
      if (exit_on_entry_failure_ && !list_holds(compiled_.entry, i)) return "signal";
    } else if (!compiled_.short_entry.empty() && !list_holds(compiled_.short_entry, i)) {
      return "signal";
    }
    return std::nullopt;
  }

  void open(std::size_t i, Side side) {
    const double c = bars_[i].close;
    stop_loss_atr_ = stop_loss_atr_series_ != nullptr ? stop_loss_atr_series_[i] : 0.0;
    take_profit_atr_ = take_profit_atr_series_ != nullptr ? take_profit_atr_series_[i] : 0.0;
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
  const CompiledPlan& compiled_;
  Bars bars_;
  double fee_;
  std::optional<double> take_profit_pct_;
  std::optional<double> stop_loss_pct_;
  std::optional<double> trailing_stop_pct_;
  std::optional<double> take_profit_atr_multiple_;
  std::optional<double> stop_loss_atr_multiple_;
  std::optional<std::uint64_t> timeout_bars_;
  bool exit_on_entry_failure_ = false;
  const double* take_profit_atr_series_ = nullptr;
  const double* stop_loss_atr_series_ = nullptr;
  double fraction_ = 0.0;

  double cash_ = 0.0;
  double units_ = 0.0;
  Side side_ = Side::None;
  double entry_price_ = 0.0;
  std::uint64_t entry_index_ = 0;
  std::uint64_t bars_held_ = 0;
  double high_mark_ = 0.0;
  double low_mark_ = 0.0;
  double take_profit_atr_ = 0.0;
  double stop_loss_atr_ = 0.0;
  double peak_ = 0.0;
  double max_drawdown_ = 0.0;
  std::uint64_t cooldown_ = 0;
  std::vector<Trade> trades_;
};

}  // namespace

EngineResult<std::vector<BacktestMetrics>> run_candidate_range(
    const CandidateRangeRequest& request) {
  if (request.bars.size() < kMinimumBars) {
    return tl::unexpected(EngineError::not_enough_bars(kMinimumBars, request.bars.size()));
  }
  Compiler compiler(request.bars, request.context);
  CompiledPlan compiled;
  std::vector<BacktestMetrics> out;
  out.reserve(request.plans.size());
  for (const TilvarScriptPlan& plan : request.plans) {
    compiler.conditions(plan.entry_conditions, compiled.entry);
    compiler.conditions(plan.short_entry_conditions, compiled.short_entry);
    compiler.reversals(plan.entry_conditions, compiled.reversal);
    out.push_back(
        Run(plan, compiled, compiler, request.bars, request.fee_bps).run(request.first_entry_bar));
  }
  return out;
}

}  // namespace tilvarscript_cuda_engine::cpu
