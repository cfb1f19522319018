// The CPU reference backtest: one strategy simulated bar by bar over the request's
// bars, at most one position at a time, fills at the bar's close adjusted by the
// fee, exits from the plan's settings and from condition-based signals. A pure
// function of the request: the same request gives the same metrics, bit for bit.
//
//   auto metrics = cpu::run_cpu_reference(request);  // NotEnoughBars below 60 bars
//
// An EquityObserver given to run_reference_from_entry sees the equity the loop
// holds at each bar and after each exit (equity_observer.h).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/equity_observer.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine::cpu {

inline constexpr std::size_t kMinimumBars = 60;
inline constexpr std::size_t kFirstEntryBar = 55;

// The run with no external context and the first entry at bar 55.
[[nodiscard]] EngineResult<BacktestMetrics> run_cpu_reference(const BacktestRequest& request);

// The run with no entry before `first_entry_bar`, the external series of
// `context` (or none) and, when given, the observer watching its equity; the
// observer changes nothing in the result.
[[nodiscard]] EngineResult<BacktestMetrics> run_reference_from_entry(
    const BacktestRequest& request, const ExternalSeriesContext* context,
    std::size_t first_entry_bar, EquityObserver* observer = nullptr);

// The reversal exit of a long position: a pair crossing of the entry lines turned
// around.
bool should_exit_on_signal(const std::vector<std::string>& long_conditions, Bars bars,
                           std::size_t i, const ExternalSeriesContext* context);

}  // namespace tilvarscript_cuda_engine::cpu
