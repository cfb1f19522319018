// A window into a backtest's equity as the position loop itself holds it, for
// anything that draws or stores an equity curve (walk-forward's test windows, a
// backtest chart, a binding for another language): such a curve takes its
// numbers from the loop through this observer and never derives them again from
// the trade log and the plan, which would repeat the loop's arithmetic (the
// size fraction's clamp, the fills at fee-adjusted prices) and drift from it.
//
// The observer only watches: a run with one gives the same metrics, bit for bit,
// as the same run without. Bars are indices into the request's bar list.
//
//   struct Exits final : cpu::EquityObserver {
//     void on_exit(std::size_t bar, double equity) override { points.emplace_back(bar, equity); }
//     std::vector<std::pair<std::size_t, double>> points;
//   } exits;
//   auto metrics = cpu::run_reference_from_entry(request, nullptr, cpu::kFirstEntryBar, &exits);
#pragma once

#include <cstddef>

namespace tilvarscript_cuda_engine::cpu {

class EquityObserver {
 public:
  virtual ~EquityObserver() = default;

  // Every visited bar, in order (55 to n - 1): the equity marked at its close,
  // cash plus the position at the close, before the bar's exits and entries.
  // These are the figures the drawdown is measured on.
  virtual void on_bar(std::size_t /*bar*/, double /*equity*/) {}

  // After each closed position, in closing order, the final close at bar n - 1
  // included: the bar of the exit and the cash the loop then holds, which is
  // all of its equity, as it is flat. After the last one the cash is the run's
  // final cash, whose two-decimal rounding is `equity_final`. A bar can see two
  // exits only at the end: an exit, a new entry, and the final close.
  virtual void on_exit(std::size_t /*bar*/, double /*equity*/) {}
};

}  // namespace tilvarscript_cuda_engine::cpu
