// The moving averages of the close that condition text names, in one table:
// the name as conditions write it, the series the compiled form reads and the
// indicator the reference calls. The condition catalogue, the external operands
// and the reversal exit all read it, so a name, its series and its function
// cannot drift apart. The order is the order those readers try the names in;
// "vwma" contains "wma", which each reader tells apart itself (by a call's
// opening bracket or by an exclusion).
#pragma once

#include <array>
#include <string_view>

#include "cpu/program.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu {

struct NamedMovingAverage {
  std::string_view name;         // lower case, as in "sma(10)"
  program::Indicator indicator;  // its series in the compiled form
  MovingAverage function;        // its value at one bar in the reference
};

inline constexpr std::array<NamedMovingAverage, 7> kMovingAverages{{
    {"sma", program::Indicator::Sma, sma},
    {"ema", program::Indicator::Ema, ema},
    {"rma", program::Indicator::Rma, rma},
    {"wma", program::Indicator::Wma, wma},
    {"hma", program::Indicator::Hma, hma},
    {"alma", program::Indicator::Alma, alma},
    {"vwma", program::Indicator::Vwma, vwma},
}};

// The entry called exactly `name`; nullptr for any other name.
constexpr const NamedMovingAverage* find_moving_average(std::string_view name) {
  for (const NamedMovingAverage& average : kMovingAverages) {
    if (average.name == name) return &average;
  }
  return nullptr;
}

// The entry called `name`, for tables built at compile time: a name outside
// the table does not compile.
consteval const NamedMovingAverage& moving_average_named(std::string_view name) {
  return *find_moving_average(name);
}

}  // namespace tilvarscript_cuda_engine::cpu
