// The position loop of a backtest: each bar marks the position to market, lets
// it leave by the plan's exits, and enters when the conditions hold; at the end
// the run is summed up. The reference loop (backtest.cpp) and the range kernel
// (range_kernel.cpp) run this one loop and differ only in where the truth of a
// condition and the ATR at an entry come from, so the two cannot drift apart.
//
// A signals type answers for bar i:
//   bool enters_long(std::size_t i);     the entry conditions hold
//   bool has_short() const;              the plan has short entry conditions
//   bool enters_short(std::size_t i);    the short entry conditions hold
//   bool reverses(std::size_t i);        an entry line signals its reversal
//   double stop_loss_atr(std::size_t i);    the ATR over the plan's stop-loss
//   double take_profit_atr(std::size_t i);  and take-profit periods
// The loop asks for an ATR only where the plan's ATR exit applies. A signals
// type may also answer
//   std::size_t next_entry(std::size_t from);  the first bar >= from at which
//                                              an entry holds, else the bar count
// and the loop then skips a flat stretch in one step (skip_flat), when nothing
// watches the equity bar by bar.
//
// A watch type sees the equity the loop holds, with EquityObserver's two calls.
// The default, Unwatched, does nothing and compiles away: a run without an
// observer is the same machine code as a loop without watching (compare the
// disassembly of Run<BitSignals>::run when changing this). Watched hands
// every call to an EquityObserver.
//
//   TextSignals signals(plan, bars, context);
//   BacktestMetrics m = position::Run(plan, bars, fee_bps, signals).run(first_entry_bar);
//   position::Run(plan, bars, fee_bps, signals, position::Watched{&observer}).run(first_entry_bar);
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu/indicator_parts.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/equity_observer.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine::cpu::position {

inline constexpr std::uint64_t kDefaultAtrPeriod = 14;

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

inline std::optional<double> applying_positive(const std::optional<double>& value) {
  if (value && *value > 0.0) return value;
  return std::nullopt;
}

inline std::uint64_t atr_period(const std::optional<std::uint64_t>& period) {
  return period ? std::max<std::uint64_t>(*period, 1) : kDefaultAtrPeriod;
}

inline ExitRules exit_rules(const TilvarScriptPlan& plan) {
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

// Two-decimal rounding, halves away from zero.
inline double round2(double x) { return std::round(x * 100.0) / 100.0; }

struct Unwatched {
  void on_bar(std::size_t, double) const {}
  void on_exit(std::size_t, double) const {}
};

struct Watched {
  EquityObserver* observer;
  void on_bar(std::size_t bar, double equity) const { observer->on_bar(bar, equity); }
  void on_exit(std::size_t bar, double equity) const { observer->on_exit(bar, equity); }
};

template <class Signals>
concept FindsEntries = requires(const Signals& signals, std::size_t i) {
  { signals.next_entry(i) } -> std::same_as<std::size_t>;
};

template <class Signals, class Watch = Unwatched>
class Run {
  static constexpr bool kSkipsFlat = FindsEntries<Signals> && std::is_same_v<Watch, Unwatched>;

 public:
  Run(const TilvarScriptPlan& plan, Bars bars, double fee_bps, Signals signals, Watch watch = {})
      : plan_(plan),
        bars_(bars),
        signals_(std::move(signals)),
        rules_(exit_rules(plan)),
        trailing_level_(
            rules_.trailing_stop_pct.value_or(std::numeric_limits<double>::quiet_NaN())),
        fee_(fee_bps / 10000.0),
        fraction_(parts::nan_min(parts::nan_max(plan.size_fraction, 0.0), 1.0)),
        cash_(plan.capital),
        peak_(plan.capital),
        watch_(watch) {
    trades_.reserve(16);
  }

  // Kept out of line: inlined into the kernel's loop over candidates, the bar
  // loop carried the running peak through a stack slot from bar to bar, which
  // made the kernel 40 % slower (range_kernel_bench); the code is the same.
  [[gnu::noinline]] BacktestMetrics run(std::size_t first_entry_bar) {
    const std::size_t n = bars_.size();
    for (std::size_t i = kFirstEntryBar; i < n; ++i) {
      if constexpr (kSkipsFlat) {
        if (units_ == 0.0) {
          i = skip_flat(i, first_entry_bar);
          if (i == n) break;
        }
      }
      const double c = bars_[i].close;
      // The entry test below reads the cooldown as it stood before this bar's exit.
      const std::uint64_t cd = cooldown_;
      if (cooldown_ > 0) --cooldown_;
      watch_.on_bar(i, marked_equity(c));
      mark_to_market(c);
      if (units_ != 0.0) {
        if (const std::optional<std::string_view> reason = exit_reason(i, c)) close(i, *reason);
      }
      if (i >= first_entry_bar && units_ == 0.0 && cash_ > 0.0 && cd == 0) {
        if (signals_.enters_long(i)) {
          open(i, Side::Long);
        } else if (signals_.has_short() && signals_.enters_short(i)) {
          open(i, Side::Short);
        }
      }
    }
    if (units_ != 0.0) close(n - 1, "final_close");
    if (peak_ > 0.0) {
      const double dd = (peak_ - cash_) / peak_ * 100.0;
      max_drawdown_ = parts::nan_max(max_drawdown_, dd);
    }
    return metrics();
  }

 private:
  // The equity marked at close c, which the drawdown is measured on.
  double marked_equity(double c) const { return cash_ + units_ * c; }

  void mark_to_market(double c) {
    const double equity = marked_equity(c);
    peak_ = parts::nan_max(peak_, equity);
    if (peak_ > 0.0) {
      const double dd = (peak_ - equity) / peak_ * 100.0;
      // A select, not a branch (whether a bar deepens the drawdown is as
      // unpredictable as the prices); a NaN dd keeps the old value either way.
      max_drawdown_ = dd > max_drawdown_ ? dd : max_drawdown_;
    }
  }

  // Flat at bar i: moves to the first bar j >= i at which an entry can open,
  // or to the end, and applies what the bars in between would. While flat each
  // of them only counts the cooldown down and marks the equity cash + 0 * close:
  // cash itself (whatever the sign of the zero, which neither the peak nor the
  // drawdown can see) where the close is finite, NaN where it is not, which
  // changes nothing. With cash fixed a second mark changes nothing either, so
  // the stretch is one mark at its first finite close. An entry needs cash
  // above 0 (fixed while flat), the first entry bar reached, no cooldown left
  // and its signal; bar j then takes the loop's own entry test, so a j found
  // too early would only cost another step.
  std::size_t skip_flat(std::size_t i, std::size_t first_entry_bar) {
    const std::size_t n = bars_.size();
    std::size_t j = n;
    if (cash_ > 0.0 && cooldown_ < n - i) {
      const std::size_t from =
          std::max<std::size_t>({i, first_entry_bar, i + static_cast<std::size_t>(cooldown_)});
      if (from < n) j = signals_.next_entry(from);
    }
    if (j == i) return i;
    for (std::size_t k = i; k < j; ++k) {
      if (std::isfinite(bars_[k].close)) {
        mark_to_market(bars_[k].close);
        break;
      }
    }
    const std::uint64_t passed = j - i;
    cooldown_ = cooldown_ > passed ? cooldown_ - passed : 0;
    return j;
  }

  std::optional<std::string_view> exit_reason(std::size_t i, double c) {
    ++bars_held_;
    const bool is_long = side_ == Side::Long;
    const double r = is_long ? (c - entry_price_) / entry_price_ * 100.0
                             : (entry_price_ - c) / entry_price_ * 100.0;
    double mark = 0.0;
    double retreat = 0.0;
    if (is_long) {
      high_mark_ = high_mark_ <= 0.0 ? c : parts::nan_max(high_mark_, c);
      mark = high_mark_;
      retreat = (high_mark_ - c) / high_mark_ * 100.0;
    } else {
      low_mark_ = low_mark_ <= 0.0 ? c : parts::nan_min(low_mark_, c);
      mark = low_mark_;
      retreat = (c - low_mark_) / low_mark_ * 100.0;
    }
    // Every test taken, none skipped: whether the position is in profit changes
    // from bar to bar as the prices do, and a branch on it is mispredicted often.
    const bool trailing_hit = (r > 0.0) & (mark > 0.0) & (retreat >= trailing_level_);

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
      if (!plan_.signal_exit_on_entry_failure && signals_.reverses(i)) return "signal";
      if (rules_.exit_on_entry_failure && !signals_.enters_long(i)) return "signal";
    } else if (signals_.has_short() && !signals_.enters_short(i)) {
      return "signal";
    }
    return std::nullopt;
  }

  void open(std::size_t i, Side side) {
    const double c = bars_[i].close;
    // The ATR at entry is read only by the ATR exits, and only where they apply.
    stop_loss_atr_ = rules_.stop_loss_atr_multiple ? signals_.stop_loss_atr(i) : 0.0;
    take_profit_atr_ = rules_.take_profit_atr_multiple ? signals_.take_profit_atr(i) : 0.0;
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
    watch_.on_exit(x, cash_);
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
  // Held by value: a few pointers that the loop reads without a further hop.
  Signals signals_;
  ExitRules rules_;
  double trailing_level_;  // NaN, which no retreat reaches, without a trailing stop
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
  [[no_unique_address]] Watch watch_;
};

}  // namespace tilvarscript_cuda_engine::cpu::position
