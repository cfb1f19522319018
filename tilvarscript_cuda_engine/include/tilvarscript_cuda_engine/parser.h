// The TilvarScript contract parser: line-oriented contract text in, a
// TilvarScriptPlan out. The language is lenient (unknown lines are skipped) and
// only a handful of malformed values are errors, each an EngineError::Parse with
// the message listed below. Condition lines are stored verbatim; the condition
// evaluator reads them and the sweep rewrites them.
//
//   auto plan = parse_tilvarscript_plan(contract_text);
//   if (!plan) report(plan.error().render());  // "TilvarScript parse error: ..."
//
// Messages: "signal_exit requires the exit section", "signal_exit requires one
// explicit on_entry_failure directive", "invalid capital: {value}", "invalid
// size: {text}", "invalid take_profit: {text}", "invalid stop_loss: {text}",
// "invalid trailing_stop: {text}", "invalid timeout: {word}", "invalid cooldown:
// {word}", "invalid {name}: {text}", "param {name} missing min", "param {name}
// missing max", "entry or short_entry section must contain at least one
// condition".
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine {

[[nodiscard]] EngineResult<TilvarScriptPlan> parse_tilvarscript_plan(std::string_view text);

// One trimmed line of the entry section: condition lines and "size:".
[[nodiscard]] EngineResult<void> parse_entry_line(std::string_view line, TilvarScriptPlan& plan);

// One trimmed line of the exit section.
[[nodiscard]] EngineResult<void> parse_exit_line(std::string_view line, TilvarScriptPlan& plan);

// One trimmed line of the params section: no parameter (nullopt), a spec, or an
// error.
[[nodiscard]] EngineResult<std::optional<ParamSpec>> parse_param_spec(std::string_view line);

// A percent value such as "4%" (every trailing "%" removed) read as a number;
// `field` names the value in the error message.
[[nodiscard]] EngineResult<double> parse_percent(std::string_view value, std::string_view field);

// "2 x atr(14)", "2×ATR(14)", "1.5 * atr" ... as (multiple, period); nullopt
// when the text is no ATR form. Never fails.
std::optional<std::pair<double, std::uint64_t>> parse_atr_multiple(std::string_view value);

}  // namespace tilvarscript_cuda_engine
