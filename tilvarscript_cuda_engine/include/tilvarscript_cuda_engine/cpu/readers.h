// Readers of the settings written inside condition text: periods in "ema(12)",
// band settings in "bb_upper(20, 2)", SAR settings, a level after a comparison
// sign, a multiplier after "*". They read text already lowered to ASCII lower case
// and never fail: a reader that finds nothing returns an empty list or nullopt and
// the caller keeps its default.
//
//   cpu::periods_in("ema(12) crosses above ema(26)", "ema")  // {12, 26}
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tilvarscript_cuda_engine::cpu {

// Every single-argument integer period of "name(...)", in text order, 0 read as 1.
std::vector<std::uint64_t> periods_in(std::string_view text, std::string_view name);
// Every integer piece of every "name(...)" argument list, in text order, 0 read as 1.
std::vector<std::uint64_t> indicator_args_in(std::string_view text, std::string_view name);
// (period, multiplier) of the first "name(...)"; both pieces are needed.
std::optional<std::pair<std::uint64_t, double>> band_args_in(std::string_view text,
                                                             std::string_view name);
// (start, increment, maximum) of the first "psar(...)".
std::optional<std::tuple<double, double, double>> psar_args_in(std::string_view text);
// (period, offset) of the first "linreg(...)".
std::optional<std::pair<std::uint64_t, std::uint64_t>> linreg_args_in(std::string_view text);
// The period of the first "sma(volume, n)".
std::optional<std::uint64_t> volume_sma_period_in(std::string_view text);
// The first word after the last "*", read as a real.
std::optional<double> atr_multiplier_in(std::string_view text);
// The last run of digits, "." and "-" that reads as a real.
std::optional<double> last_number(std::string_view text);

}  // namespace tilvarscript_cuda_engine::cpu
