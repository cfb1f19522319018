// The times the tool's answers show beside bar indices, taken from the bars'
// own timestamps: a backtest's trades, a sweep's window, a walk-forward's fold
// windows. Shown only when every bar carries a timestamp; the indices stay the
// record.
//
//   answer.emplace("tradeTimes", *trade_times(bars, metrics.trade_log));
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

// Whether every bar has a timestamp.
bool bars_carry_times(std::span<const tilvarscript_cuda_engine::Bar> bars);

// [the timestamp of bar `begin`, that of bar `end - 1`]; nullopt when the bars
// carry no times or the window is empty. Requires end <= bars.size().
std::optional<qjson::Value> window_times(std::span<const tilvarscript_cuda_engine::Bar> bars,
                                         std::size_t begin, std::size_t end);

// One {"entryTime", "exitTime"} per trade, in trade order; nullopt when the bars
// carry no times.
std::optional<qjson::Value> trade_times(std::span<const tilvarscript_cuda_engine::Bar> bars,
                                        const std::vector<tilvarscript_cuda_engine::Trade>& trades);

}  // namespace tilvar
