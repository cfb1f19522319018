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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// ---------------------------------------------------------------------------
// What the parser does with each line, for tools that explain a contract. The
// reading is the parse itself: read_contract(text).plan is exactly
// parse_tilvarscript_plan(text).

enum class ContractLineUse : std::uint8_t {
  Blank,      // empty after trimming
  Comment,    // begins with "#"
  Strategy,   // strategy "NAME"
  Header,     // "NAME:" opens a section
  Global,     // asset:, symbol:, timeframe:, capital:
  Condition,  // a condition line of the entry or short section
  Size,       // size: in the entry section
  Exit,       // a directive of the exit section (signal_exit: included)
  Param,      // a param line that declares a parameter
  Skipped,    // read by no rule: the parser passes over it
  Failed,     // the line the parse failed on
};

struct ContractLine {
  std::size_t number = 0;  // 1-based
  std::size_t column = 0;  // 1-based byte column of the trimmed text
  std::string_view text;   // the trimmed line
  std::string section;     // the section it was read in; for a header, the one it opens
  ContractLineUse use = ContractLineUse::Blank;
  std::string_view directive;  // "take_profit", "asset", ...; empty for other uses
  bool dropped = false;        // a directive whose value the parser does not read
};

struct ContractReading {
  std::vector<ContractLine> lines;  // every line up to the one that failed, if one did
  EngineResult<TilvarScriptPlan> plan;
};

[[nodiscard]] ContractReading read_contract(std::string_view text);

// The sections whose lines count: "entry", "short", "short_entry", "exit",
// "params".
std::span<const std::string_view> contract_sections();

// The directives the parser reads, with where and how it reads their values.
struct ContractDirective {
  std::string_view keyword;  // "take_profit"
  std::string_view section;  // "exit"; "any" for the global directives
  std::string_view value;    // how the value is read
  std::string_view example;  // a line that uses it
};
std::span<const ContractDirective> contract_directives();

}  // namespace tilvarscript_cuda_engine
