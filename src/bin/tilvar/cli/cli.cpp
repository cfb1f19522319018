#include "cli/cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string_view>
#include <tl/expected.hpp>

#include "commands/check_command.h"
#include "commands/report.h"
#include "commands/round_run.h"
#include "io/available_memory.h"
#include "io/document_files.h"
#include "io/file_inputs.h"
#include "io/progress_line.h"
#include "io/streams.h"
#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/value.h"
#include "tilvar_core/contracts/strict_contract.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/round_verdict.h"
#include "tilvar_core/evaluation/walk_forward.h"
#include "tilvar_core/requests/input_warnings.h"
#include "tilvar_core/requests/window_dates.h"
#include "tilvar_core/slice/slice_input.h"
#include "tilvar_report/backtest_chart.h"
#include "tilvar_report/sweep_report.h"
#include "tilvar_report/walk_forward_report.h"

#ifndef TILVAR_VERSION
#define TILVAR_VERSION "unknown"
#endif

namespace tilvar {

namespace {

constexpr std::size_t kMaxJobs = 1024;
constexpr std::size_t kMaxThreads = 4096;
constexpr std::uint64_t kMaxTimeoutSeconds = 7 * 24 * 3600;
constexpr std::uint64_t kMaxRetries = 100;

using Outcome = tl::expected<qjson::Value, std::string>;
using Finisher = std::function<tl::expected<Arguments, std::string>()>;

// ---------------------------------------------------------------------------
// Option helpers. Every valued option is given at most once (CLI11's default
// policy refuses a repeat); flags are made to refuse repeats and values too.

// The text of a valued option or operand, and whether it was given.
struct Slot {
  std::string text;
  CLI::Option* option = nullptr;
  bool given() const { return option->count() > 0; }
  std::optional<std::string> value() const {
    return given() ? std::optional<std::string>(text) : std::nullopt;
  }
};

void value_option(CLI::App& app, const std::string& name, Slot& slot, const std::string& value_name,
                  const std::string& description) {
  slot.option = app.add_option(name, slot.text, description)->type_name(value_name);
}

void operand(CLI::App& app, const std::string& name, Slot& slot, const std::string& description) {
  slot.option = app.add_option(name, slot.text, description)->type_name("");
}

void operands(CLI::App& app, const std::string& name, std::vector<std::string>& texts,
              const std::string& description) {
  app.add_option(name, texts, description)->type_name("");
}

// "--name VALUE", repeatable; each occurrence takes exactly one value.
void repeated_option(CLI::App& app, const std::string& name, std::vector<std::string>& texts,
                     const std::string& value_name, const std::string& description) {
  app.add_option(name, texts, description)
      ->type_name(value_name)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void flag_option(CLI::App& app, const std::string& name, bool& value,
                 const std::string& description) {
  app.add_flag(name, value, description)
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// ---------------------------------------------------------------------------
// Conversions of option texts. A failure is the one-line usage complaint.

tl::unexpected<std::string> complaint(std::string text) { return tl::unexpected(std::move(text)); }

// Every number on the command line has one grammar: one JSON number literal
// and nothing else (no spaces around it, no plus sign, no base prefix). A
// whole number is one written with digits alone ("10", not "10.0" or "1e1").
std::optional<qjson::Value> number_literal(std::string_view text) {
  if (text.empty() || !(text.front() == '-' || (text.front() >= '0' && text.front() <= '9')) ||
      text.back() < '0' || text.back() > '9') {
    return std::nullopt;
  }
  auto value = qjson::read(text);
  if (!value || !value->is_number()) return std::nullopt;
  return std::move(*value);
}

// The bounds of a whole-number option, and what its count is of.
struct WholeBounds {
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::string_view unit = {};  // "seconds": "a whole number of seconds from ..."
};

std::string whole_wanted(const WholeBounds& bounds) {
  std::string wanted = "a whole number";
  if (!bounds.unit.empty()) wanted += " of " + std::string(bounds.unit);
  if (bounds.max != std::numeric_limits<std::uint64_t>::max()) {
    wanted += " from " + std::to_string(bounds.min) + " to " + std::to_string(bounds.max);
  } else if (bounds.min > 0) {
    wanted += " of at least " + std::to_string(bounds.min);
  }
  return wanted;
}

// The one reader of whole-number option texts.
tl::expected<std::uint64_t, std::string> whole_in(std::string_view name, std::string_view text,
                                                  const WholeBounds& bounds = {}) {
  const auto value = number_literal(text);
  if (!value || value->kind() != qjson::Kind::Unsigned || value->as_unsigned() < bounds.min ||
      value->as_unsigned() > bounds.max) {
    return complaint(std::string(name) + " needs " + whole_wanted(bounds) + ", got " +
                     std::string(text));
  }
  return value->as_unsigned();
}

// The one reader of real-number option texts: finite, and at least `min`.
tl::expected<double, std::string> real_in(std::string_view name, std::string_view text,
                                          std::optional<int> min = std::nullopt) {
  const auto value = number_literal(text);
  const double number = value ? value->number_as_f64() : 0.0;
  if (!value || !std::isfinite(number) || (min && !(number >= *min))) {
    std::string wanted = "a finite number";
    if (min) wanted += " of at least " + std::to_string(*min);
    return complaint(std::string(name) + " needs " + wanted + ", got " + std::string(text));
  }
  return number;
}

tl::expected<std::optional<std::uint64_t>, std::string> whole_option(
    const Slot& slot, std::string_view name, const WholeBounds& bounds = {}) {
  if (!slot.given()) return std::optional<std::uint64_t>();
  auto value = whole_in(name, slot.text, bounds);
  if (!value) return tl::unexpected(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

// A fee in basis points per side: finite and at least 0.
tl::expected<std::optional<double>, std::string> fee_option(const Slot& slot) {
  if (!slot.given()) return std::optional<double>();
  auto value = real_in("--fee-bps", slot.text, 0);
  if (!value) return tl::unexpected(std::move(value.error()));
  return std::optional<double>(*value);
}

tl::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> index_range(
    const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return complaint("--range needs START:END, got " + text);
  auto start = whole_in("--range START", std::string_view(text).substr(0, colon));
  if (!start) return tl::unexpected(std::move(start.error()));
  auto end = whole_in("--range END", std::string_view(text).substr(colon + 1));
  if (!end) return tl::unexpected(std::move(end.error()));
  if (*start > *end) return complaint("--range " + text + " starts after it ends");
  return std::pair{*start, *end};
}

tl::expected<NamedNumber, std::string> named_number(const std::string& text) {
  const std::size_t equals = text.find('=');
  std::optional<double> value;
  if (equals != std::string::npos && equals > 0) {
    auto number = real_in("--set", std::string_view(text).substr(equals + 1));
    if (number) value = *number;
  }
  if (!value) return complaint("--set needs NAME=VALUE with a number, got " + text);
  return NamedNumber{text.substr(0, equals), *value};
}

// --from or --to given as a date: its time, read by the date unit. False when
// the option is not given as one (it is then a bar index).
tl::expected<bool, std::string> date_bound(const Slot& slot, std::string_view name,
                                           std::optional<std::int64_t>& time) {
  if (!slot.given() || !is_date_text(slot.text)) return false;
  auto read = read_date_option(name, slot.text);
  if (!read) return complaint(std::move(read.error()));
  time = *read;
  return true;
}

// Both window options as dates, in order.
tl::expected<void, std::string> read_window_dates(const Slot& from_slot, const Slot& to_slot,
                                                  std::optional<std::int64_t>& from_time,
                                                  std::optional<std::int64_t>& to_time) {
  auto from = date_bound(from_slot, "--from", from_time);
  if (!from) return tl::unexpected(std::move(from.error()));
  auto to = date_bound(to_slot, "--to", to_time);
  if (!to) return tl::unexpected(std::move(to.error()));
  if (from_time && to_time && *from_time > *to_time) {
    return complaint("--from " + from_slot.text + " is after --to " + to_slot.text);
  }
  return {};
}

// The bar window options: --from and --to, both optional, in order, each a bar
// index or a date.
tl::expected<void, std::string> read_window(const Slot& from_slot, const Slot& to_slot,
                                            std::optional<std::uint64_t>& from,
                                            std::optional<std::uint64_t>& to,
                                            std::optional<std::int64_t>& from_time,
                                            std::optional<std::int64_t>& to_time) {
  if (auto dates = read_window_dates(from_slot, to_slot, from_time, to_time); !dates) {
    return tl::unexpected(std::move(dates.error()));
  }
  auto first = from_time ? std::optional<std::uint64_t>() : whole_option(from_slot, "--from");
  if (!first) return complaint(std::move(first.error()));
  auto last = to_time ? std::optional<std::uint64_t>() : whole_option(to_slot, "--to");
  if (!last) return complaint(std::move(last.error()));
  if (*first && *last && **first > **last) {
    return complaint("--from " + from_slot.text + " is after --to " + to_slot.text);
  }
  from = *first;
  to = *last;
  return {};
}

// The first of `slots` that was given, for "needs" complaints.
const char* first_given(std::initializer_list<std::pair<const char*, const Slot*>> slots) {
  for (const auto& [name, slot] : slots) {
    if (slot->given()) return name;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The subcommands: each declares its options on its CLI11 app and returns the
// finisher that turns what was parsed into its typed arguments.

constexpr std::string_view kWindowHelp =
    "bar index, or an ISO 8601 date or date-time (the first bar at or after it); the bars kept are "
    "[--from, --to)";
constexpr std::string_view kLenientHelp =
    "run a contract that tilvar check refuses, as the engine reads it (the answer carries the "
    "diagnostics)";
constexpr std::string_view kExternalHelp =
    "series for external(NAME) operands: a JSON object of lists, one entry (number or null) per "
    "bar of BARS_FILE, or CSV with a time column and one column per series, joined by time";

constexpr std::string_view kBarsHelp =
    "the bars: a JSON list of bars, or CSV with a header row naming a date or time column and "
    "open, high, low, close and volume (in any case and order; other columns are ignored)";

// How the bars file is read: its format and the CSV reading's choices.
struct BarsFileSlots {
  Slot format, price_column, time_unit, external_format;
  bool allow_odd = false;
};

void declare_bars_file_options(CLI::App& app, BarsFileSlots& s, bool with_external = true) {
  value_option(app, "--bars-format", s.format, "csv|json",
               "read BARS_FILE as CSV or as JSON (default: JSON when it starts with [ or {)");
  value_option(app, "--price-column", s.price_column, "NAME",
               "CSV: the column read as the close (\"Adj Close\"); open, high and low are scaled "
               "by the same factor");
  value_option(app, "--time-unit", s.time_unit, "s|ms",
               "CSV: how a time written as a number counts (default: ms from 10^11 up, else s)");
  if (with_external) {
    value_option(
        app, "--external-format", s.external_format, "csv|json",
        "read the --external FILE as CSV (a time column and one column per series, "
        "joined to the bars by time) or as JSON (default: JSON when it starts with [ or {)");
  }
  flag_option(app, "--allow-odd-bars", s.allow_odd,
              "warn of prices at or below 0, a high below or a low above the bar's other prices "
              "and negative volumes instead of refusing the bars (their order always counts)");
}

// The options of the bars file; each needs --bars.
tl::expected<BarsFileOptions, std::string> bars_file_options(const BarsFileSlots& s,
                                                             bool bars_given,
                                                             bool external_given = false) {
  // check declares no --external-format.
  const bool has_external_format = s.external_format.option != nullptr;
  if (has_external_format && s.external_format.given() && !external_given) {
    return complaint("--external-format needs --external FILE");
  }
  if (!bars_given) {
    if (const char* name = first_given({{"--bars-format", &s.format},
                                        {"--price-column", &s.price_column},
                                        {"--time-unit", &s.time_unit}})) {
      return complaint(std::string(name) + " needs --bars BARS_FILE");
    }
    if (s.allow_odd) return complaint("--allow-odd-bars needs --bars BARS_FILE");
  }
  auto options = read_bars_file_options(
      {.format = s.format.value(),
       .external_format = has_external_format ? s.external_format.value() : std::nullopt,
       .price_column = s.price_column.value(),
       .time_unit = s.time_unit.value()});
  if (options) options->allow_odd_bars = s.allow_odd;
  return options;
}

void contract_operand(CLI::App& app, Slot& slot) {
  operand(app, "CONTRACT_FILE", slot, "the contract; without it the input is JSON on stdin");
}

// An option of the file form given without CONTRACT_FILE.
tl::unexpected<std::string> needs_contract_file(std::string_view name) {
  return complaint(std::string(name) +
                   " needs CONTRACT_FILE (without it the input is JSON on stdin)");
}

// The options of the commands that evaluate a universe over bars (sweep and
// walk-forward): the bar window, the fee and the external series, declared in
// that order, then the threads and the progress switches. The window's and the
// fee's help texts are the command's own, as a sweep's window keeps bars where
// a walk-forward's places its folds.
struct EvaluationSlots {
  Slot from, to, fee, external, threads;
  bool progress = false, no_progress = false;
};

struct BarOptionsHelp {
  std::string from, to;
  std::string fee_value_name, fee;
};

void declare_bar_options(CLI::App& app, EvaluationSlots& s, const BarOptionsHelp& help) {
  value_option(app, "--from", s.from, "A", help.from);
  value_option(app, "--to", s.to, "B", help.to);
  value_option(app, "--fee-bps", s.fee, help.fee_value_name, help.fee);
  value_option(app, "--external", s.external, "FILE", std::string(kExternalHelp));
}

void declare_evaluation_switches(CLI::App& app, EvaluationSlots& s,
                                 const std::string& threads_value_name) {
  value_option(app, "--threads", s.threads, threads_value_name,
               "threads to evaluate on (default: all cores)");
  flag_option(app, "--progress", s.progress, "draw a progress line on stderr");
  flag_option(app, "--no-progress", s.no_progress,
              "no progress line (default: drawn only when stderr is a terminal)");
}

// --threads and the progress switches.
tl::expected<void, std::string> read_evaluation_switches(const EvaluationSlots& s,
                                                         std::optional<std::size_t>& threads,
                                                         std::optional<bool>& shown) {
  if (s.threads.given()) {
    auto count = whole_in("--threads", s.threads.text, {.min = 1, .max = kMaxThreads});
    if (!count) return tl::unexpected(std::move(count.error()));
    threads = static_cast<std::size_t>(*count);
  }
  if (s.progress && s.no_progress) {
    return complaint("--progress and --no-progress exclude each other");
  }
  if (s.progress || s.no_progress) shown = s.progress;
  return {};
}

// The options of backtest's file form, which `report --backtest` takes too.
struct BacktestFileSlots {
  Slot bars, from, to, fee, external;
  BarsFileSlots b;
  std::vector<std::string> sets;
  bool lenient = false;
};

void declare_backtest_file_options(CLI::App& app, BacktestFileSlots& s) {
  value_option(app, "--bars", s.bars, "BARS_FILE", std::string(kBarsHelp));
  declare_bars_file_options(app, s.b);
  value_option(app, "--from", s.from, "A", "first " + std::string(kWindowHelp) + " (default 0)");
  value_option(app, "--to", s.to, "B", "end " + std::string(kWindowHelp) + " (default: all)");
  value_option(app, "--fee-bps", s.fee, "N", "fee per side in basis points (default 0)");
  repeated_option(app, "--set", s.sets, "NAME=VALUE",
                  "a sweep parameter's value applied to the contract; repeatable");
  value_option(app, "--external", s.external, "FILE", std::string(kExternalHelp));
  flag_option(app, "--lenient", s.lenient, std::string(kLenientHelp));
}

// The first of the valued options above that was given, for "needs" complaints.
const char* first_valued_option(const BacktestFileSlots& s) {
  return first_given({{"--bars", &s.bars},
                      {"--bars-format", &s.b.format},
                      {"--price-column", &s.b.price_column},
                      {"--time-unit", &s.b.time_unit},
                      {"--from", &s.from},
                      {"--to", &s.to},
                      {"--fee-bps", &s.fee},
                      {"--external", &s.external}});
}

// The file form's arguments for the contract file `contract`; `command` names
// the command line's form in the message for a missing --bars.
tl::expected<BacktestArguments, std::string> read_backtest_file_options(const BacktestFileSlots& s,
                                                                        const std::string& contract,
                                                                        std::string_view command) {
  BacktestArguments arguments;
  arguments.lenient = s.lenient;
  if (!s.bars.given()) return complaint(std::string(command) + " needs --bars BARS_FILE");
  arguments.contract_file = contract;
  arguments.bars_file = s.bars.text;
  auto bars_options = bars_file_options(s.b, true, s.external.given());
  if (!bars_options) return complaint(std::move(bars_options.error()));
  arguments.bars_options = *bars_options;
  arguments.external_file = s.external.value();
  if (auto window = read_window(s.from, s.to, arguments.from, arguments.to, arguments.from_time,
                                arguments.to_time);
      !window) {
    return complaint(std::move(window.error()));
  }
  auto fee = fee_option(s.fee);
  if (!fee) return complaint(std::move(fee.error()));
  arguments.fee_bps = *fee;
  for (const std::string& text : s.sets) {
    auto pair = named_number(text);
    if (!pair) return complaint(std::move(pair.error()));
    arguments.params.push_back(std::move(*pair));
  }
  return arguments;
}

Finisher declare_backtest(CLI::App& app) {
  struct State {
    Slot contract;
    BacktestFileSlots f;
  };
  auto s = std::make_shared<State>();
  contract_operand(app, s->contract);
  declare_backtest_file_options(app, s->f);
  return [s]() -> tl::expected<Arguments, std::string> {
    if (!s->contract.given()) {
      BacktestArguments arguments;
      arguments.lenient = s->f.lenient;
      if (const char* name = first_valued_option(s->f); name != nullptr || !s->f.sets.empty()) {
        return needs_contract_file(name != nullptr ? name : "--set");
      }
      if (s->f.b.allow_odd) return needs_contract_file("--allow-odd-bars");
      if (s->f.b.external_format.given()) return needs_contract_file("--external-format");
      return arguments;
    }
    auto arguments = read_backtest_file_options(s->f, s->contract.text, "backtest CONTRACT_FILE");
    if (!arguments) return tl::unexpected(std::move(arguments.error()));
    return *arguments;
  };
}

Finisher declare_check(CLI::App& app) {
  struct State {
    Slot contract, bars;
    BarsFileSlots b;
  };
  auto s = std::make_shared<State>();
  operand(app, "CONTRACT_FILE", s->contract, "the contract to check");
  value_option(app, "--bars", s->bars, "BARS_FILE",
               "bars to count each atom on (an atom true on no bar is a warning); " +
                   std::string(kBarsHelp).substr(std::string_view("the bars: ").size()));
  declare_bars_file_options(app, s->b, false);
  return [s]() -> tl::expected<Arguments, std::string> {
    if (!s->contract.given()) return complaint("check needs CONTRACT_FILE");
    auto bars_options = bars_file_options(s->b, s->bars.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    return CheckArguments{.contract_file = s->contract.text,
                          .bars_file = s->bars.value(),
                          .bars_options = *bars_options};
  };
}

Finisher declare_sweep(CLI::App& app) {
  struct State {
    Slot contract, universe, range, bars, top;
    BarsFileSlots b;
    EvaluationSlots e;
    bool lenient = false;
  };
  auto s = std::make_shared<State>();
  contract_operand(app, s->contract);
  value_option(app, "--universe", s->universe, "N", "the size of the candidate universe");
  value_option(app, "--range", s->range, "START:END",
               "the candidates listed, by global index, half-open (default: all)");
  value_option(app, "--bars", s->bars, "BARS_FILE",
               "the bars to evaluate on; " +
                   std::string(kBarsHelp).substr(std::string_view("the bars: ").size()));
  declare_bars_file_options(app, s->b);
  declare_bar_options(app, s->e,
                      {.from = "first " + std::string(kWindowHelp) + " (default 0)",
                       .to = "end " + std::string(kWindowHelp) + " (default: all)",
                       .fee_value_name = "N",
                       .fee = "fee per side in basis points, with --bars"});
  value_option(app, "--top", s->top, "K", "list only the K best candidates");
  declare_evaluation_switches(app, s->e, "N");
  flag_option(app, "--lenient", s->lenient, std::string(kLenientHelp));
  return [s]() -> tl::expected<Arguments, std::string> {
    SweepArguments arguments;
    arguments.lenient = s->lenient;
    if (auto read = read_evaluation_switches(s->e, arguments.threads, arguments.progress); !read) {
      return complaint(std::move(read.error()));
    }
    if (s->top.given()) {
      auto top = whole_in("--top", s->top.text, {.min = 1});
      if (!top) return tl::unexpected(std::move(top.error()));
      arguments.top = static_cast<std::size_t>(*top);
    }
    if (!s->contract.given()) {
      if (const char* name = first_given({{"--universe", &s->universe},
                                          {"--range", &s->range},
                                          {"--bars", &s->bars},
                                          {"--bars-format", &s->b.format},
                                          {"--price-column", &s->b.price_column},
                                          {"--time-unit", &s->b.time_unit},
                                          {"--from", &s->e.from},
                                          {"--to", &s->e.to},
                                          {"--fee-bps", &s->e.fee},
                                          {"--external", &s->e.external}})) {
        return needs_contract_file(name);
      }
      if (s->b.allow_odd) return needs_contract_file("--allow-odd-bars");
      if (s->b.external_format.given()) return needs_contract_file("--external-format");
      return arguments;
    }
    arguments.contract_file = s->contract.text;
    if (!s->universe.given()) return complaint("sweep CONTRACT_FILE needs --universe N");
    auto universe = whole_option(s->universe, "--universe", {.max = kMaxUniverseSize});
    if (!universe) return complaint(std::move(universe.error()));
    arguments.universe = *universe;
    if (s->range.given()) {
      auto range = index_range(s->range.text);
      if (!range) return complaint(std::move(range.error()));
      if (range->second > **universe) {
        return complaint("--range " + s->range.text + " ends beyond --universe " +
                         s->universe.text);
      }
      arguments.range = *range;
    }
    auto bars_options = bars_file_options(s->b, s->bars.given(), s->e.external.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    arguments.bars_options = *bars_options;
    if (!s->bars.given()) {
      if (const char* name = first_given({{"--top", &s->top},
                                          {"--from", &s->e.from},
                                          {"--to", &s->e.to},
                                          {"--fee-bps", &s->e.fee},
                                          {"--external", &s->e.external}})) {
        return complaint(std::string(name) + " needs --bars BARS_FILE");
      }
      return arguments;
    }
    if (!s->e.fee.given()) return complaint("--bars needs --fee-bps N");
    arguments.bars_file = s->bars.text;
    arguments.external_file = s->e.external.value();
    if (auto window = read_window(s->e.from, s->e.to, arguments.from, arguments.to,
                                  arguments.from_time, arguments.to_time);
        !window) {
      return complaint(std::move(window.error()));
    }
    auto fee = fee_option(s->e.fee);
    if (!fee) return complaint(std::move(fee.error()));
    arguments.fee_bps = *fee;
    return arguments;
  };
}

Finisher declare_walk_forward(CLI::App& app) {
  struct State {
    Slot contract, bars, universe, train, test, step;
    BarsFileSlots b;
    EvaluationSlots e;
    bool lenient = false;
  };
  auto s = std::make_shared<State>();
  contract_operand(app, s->contract);
  value_option(app, "--bars", s->bars, "BARS_FILE", std::string(kBarsHelp));
  declare_bars_file_options(app, s->b);
  value_option(app, "--universe", s->universe, "U", "the size of the candidate universe");
  value_option(app, "--train", s->train, "N", "bars of each training window");
  value_option(app, "--test", s->test, "M", "bars of each test window");
  value_option(app, "--step", s->step, "S", "bars from one fold to the next (default M)");
  declare_bar_options(app, s->e,
                      {.from = "bar index (or ISO 8601 date) of the first fold (default 0)",
                       .to = "bar index (or ISO 8601 date) no test window passes (default: all "
                             "bars)",
                       .fee_value_name = "F",
                       .fee = "fee per side in basis points (default 0)"});
  declare_evaluation_switches(app, s->e, "T");
  flag_option(app, "--lenient", s->lenient, std::string(kLenientHelp));
  return [s]() -> tl::expected<Arguments, std::string> {
    WalkForwardArguments arguments;
    arguments.lenient = s->lenient;
    if (auto read = read_evaluation_switches(s->e, arguments.threads, arguments.progress); !read) {
      return complaint(std::move(read.error()));
    }
    if (!s->contract.given()) {
      if (const char* name = first_given({{"--bars", &s->bars},
                                          {"--bars-format", &s->b.format},
                                          {"--price-column", &s->b.price_column},
                                          {"--time-unit", &s->b.time_unit},
                                          {"--universe", &s->universe},
                                          {"--train", &s->train},
                                          {"--test", &s->test},
                                          {"--step", &s->step},
                                          {"--from", &s->e.from},
                                          {"--to", &s->e.to},
                                          {"--fee-bps", &s->e.fee},
                                          {"--external", &s->e.external}})) {
        return needs_contract_file(name);
      }
      if (s->b.allow_odd) return needs_contract_file("--allow-odd-bars");
      if (s->b.external_format.given()) return needs_contract_file("--external-format");
      return arguments;
    }
    arguments.contract_file = s->contract.text;
    for (const auto& [name, slot] :
         {std::pair{"--bars", &s->bars}, std::pair{"--universe", &s->universe},
          std::pair{"--train", &s->train}, std::pair{"--test", &s->test}}) {
      if (!slot->given()) return complaint(std::string("walk-forward CONTRACT_FILE needs ") + name);
    }
    arguments.bars_file = s->bars.text;
    auto bars_options = bars_file_options(s->b, true, s->e.external.given());
    if (!bars_options) return complaint(std::move(bars_options.error()));
    arguments.bars_options = *bars_options;
    arguments.external_file = s->e.external.value();
    const std::pair<const Slot*, std::optional<std::uint64_t>*> counts[] = {
        {&s->universe, &arguments.universe}, {&s->train, &arguments.train},
        {&s->test, &arguments.test},         {&s->step, &arguments.step},
        {&s->e.from, &arguments.from},       {&s->e.to, &arguments.to}};
    if (auto dates = read_window_dates(s->e.from, s->e.to, arguments.from_time, arguments.to_time);
        !dates) {
      return complaint(std::move(dates.error()));
    }
    for (const auto& [slot, target] : counts) {
      if ((slot == &s->e.from && arguments.from_time) || (slot == &s->e.to && arguments.to_time)) {
        continue;
      }
      auto value =
          whole_option(*slot, slot->option->get_name(),
                       {.max = slot == &s->universe ? kMaxUniverseSize
                                                    : std::numeric_limits<std::uint64_t>::max()});
      if (!value) return complaint(std::move(value.error()));
      *target = *value;
    }
    if (arguments.from && arguments.to && *arguments.from > *arguments.to) {
      return complaint("--from " + s->e.from.text + " is after --to " + s->e.to.text);
    }
    auto fee = fee_option(s->e.fee);
    if (!fee) return complaint(std::move(fee.error()));
    arguments.fee_bps = *fee;
    return arguments;
  };
}

// "--slice SLICE_FILE", once for each of the round's slice documents.
void slice_option(CLI::App& app, std::vector<std::string>& slices) {
  repeated_option(app, "--slice", slices, "SLICE_FILE",
                  "a slice document of the round (once per slice): every response is checked "
                  "against its slice and evaluated again");
}

Finisher declare_verify(CLI::App& app) {
  struct State {
    Slot replay, dataset, workload;
    std::vector<std::string> slices, responses;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--replay", s->replay, "SLICE_FILE",
               "also evaluate this slice again and demand the same receipt");
  value_option(app, "--dataset", s->dataset, "DATASET_FILE",
               "with --workload, --slice and the responses: compute the verdict again");
  value_option(app, "--workload", s->workload, "WORKLOAD_FILE", "the round's training workload");
  slice_option(app, s->slices);
  operands(app, "RESPONSE_FILE", s->responses, "the round's responses, for a verdict");
  return [s]() -> tl::expected<Arguments, std::string> {
    const bool verdict_inputs =
        s->dataset.given() || s->workload.given() || !s->slices.empty() || !s->responses.empty();
    if (verdict_inputs && s->replay.given()) {
      return complaint(
          "--replay replays a response; a verdict is computed again from --dataset, "
          "--workload, --slice and its response files");
    }
    if (verdict_inputs && (!s->dataset.given() || !s->workload.given() || s->slices.empty() ||
                           s->responses.empty())) {
      std::string given = s->responses.empty() ? std::string("--dataset, --workload and --slice")
                                               : s->responses.front();
      return complaint(given +
                       ": a verdict is computed again from --dataset, --workload, --slice and the "
                       "round's response files together");
    }
    return VerifyArguments{.replay = s->replay.value(),
                           .dataset = s->dataset.value(),
                           .workload = s->workload.value(),
                           .slices = s->slices,
                           .responses = s->responses};
  };
}

Finisher declare_round_merge(CLI::App& app) {
  struct State {
    std::vector<std::string> slices, responses;
  };
  auto s = std::make_shared<State>();
  slice_option(app, s->slices);
  operands(app, "RESPONSE_FILE", s->responses, "the worker's responses for the round's slices");
  return [s]() -> tl::expected<Arguments, std::string> {
    if (s->slices.empty()) return complaint("round merge needs --slice SLICE_FILE for each slice");
    if (s->responses.empty()) return complaint("round merge needs response files");
    return RoundMergeArguments{.slices = s->slices, .responses = s->responses};
  };
}

Finisher declare_round_verdict(CLI::App& app) {
  struct State {
    Slot dataset, workload;
    std::vector<std::string> slices, responses;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--dataset", s->dataset, "DATASET_FILE",
               "the round's market bars, a JSON array, withheld bars included");
  value_option(app, "--workload", s->workload, "WORKLOAD_FILE", "the round's training workload");
  slice_option(app, s->slices);
  operands(app, "RESPONSE_FILE", s->responses, "the worker's responses for the round's slices");
  return [s]() -> tl::expected<Arguments, std::string> {
    if (!s->dataset.given() || s->dataset.text.empty()) {
      return complaint("round verdict needs --dataset DATASET_FILE");
    }
    if (!s->workload.given() || s->workload.text.empty()) {
      return complaint("round verdict needs --workload WORKLOAD_FILE");
    }
    if (s->slices.empty()) {
      return complaint("round verdict needs --slice SLICE_FILE for each slice");
    }
    if (s->responses.empty()) return complaint("round verdict needs response files");
    return RoundVerdictArguments{.dataset = s->dataset.text,
                                 .workload = s->workload.text,
                                 .slices = s->slices,
                                 .responses = s->responses};
  };
}

Finisher declare_round_run(CLI::App& app) {
  struct State {
    Slot jobs, out, worker, timeout, retries;
    bool resume = false;
    std::vector<std::string> slices;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--jobs", s->jobs, "N", "at most N workers at a time (default: all at once)");
  value_option(app, "--out", s->out, "DIR", "write each response to DIR/response-<n>.json");
  value_option(app, "--worker", s->worker, "PATH", "the worker (default: the one built beside)");
  value_option(app, "--timeout", s->timeout, "SECONDS", "each worker's time limit (default 600)");
  value_option(app, "--retries", s->retries, "N",
               "further runs of a slice whose worker failed (default 1)");
  flag_option(app, "--resume", s->resume, "keep the verified responses already in --out DIR");
  operands(app, "SLICE_FILE", s->slices, "the slice documents, one worker each");
  return [s]() -> tl::expected<Arguments, std::string> {
    RoundRunArguments arguments;
    arguments.out = s->out.value();
    arguments.worker = s->worker.value();
    if (s->jobs.given()) {
      auto jobs = whole_in("--jobs", s->jobs.text, {.min = 1, .max = kMaxJobs});
      if (!jobs) return tl::unexpected(std::move(jobs.error()));
      arguments.jobs = static_cast<std::size_t>(*jobs);
    }
    if (s->timeout.given()) {
      auto timeout = whole_in("--timeout", s->timeout.text,
                              {.min = 1, .max = kMaxTimeoutSeconds, .unit = "seconds"});
      if (!timeout) return tl::unexpected(std::move(timeout.error()));
      arguments.timeout_seconds = *timeout;
    }
    if (s->retries.given()) {
      auto retries = whole_in("--retries", s->retries.text, {.max = kMaxRetries});
      if (!retries) return tl::unexpected(std::move(retries.error()));
      arguments.retries = static_cast<std::size_t>(*retries);
    }
    arguments.resume = s->resume;
    if (arguments.resume && !arguments.out) return complaint("--resume needs --out DIR");
    if (s->slices.empty()) return complaint("round run needs slice files");
    arguments.slices = s->slices;
    return arguments;
  };
}

// `report --sweep ANSWER_FILE`: the answer alone, with --x and --y as for
// responses.
template <typename State>
tl::expected<Arguments, std::string> report_sweep_arguments(const State& s) {
  if (!s.responses.empty() || s.walk_forward.given() || s.verdict.given() || s.dataset.given() ||
      s.workload.given() || !s.slices.empty()) {
    return complaint(
        "report --sweep FILE takes no response files, --walk-forward, --verdict, --dataset, "
        "--workload or --slice");
  }
  if (s.x.given() != s.y.given()) return complaint("--x and --y go together");
  if (s.x.given() && s.x.text == s.y.text) return complaint("--x and --y must differ");
  return ReportArguments{
      .out = s.out.text, .html = s.html, .x = s.x.value(), .y = s.y.value(), .sweep = s.sweep.text};
}

Finisher declare_report(CLI::App& app) {
  struct State {
    Slot out, x, y, walk_forward, verdict, dataset, workload, backtest, sweep;
    bool html = false;
    std::vector<std::string> slices, responses;
    BacktestFileSlots f;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--out", s->out, "FILE", "the picture to write");
  value_option(app, "--backtest", s->backtest, "CONTRACT_FILE",
               "draw this contract's backtest instead of responses (with --bars and the other "
               "options of backtest)");
  declare_backtest_file_options(app, s->f);
  flag_option(app, "--html", s->html, "an HTML page with a table of the candidates or folds");
  value_option(app, "--x", s->x, "NAME", "the heatmap's horizontal parameter");
  value_option(app, "--y", s->y, "NAME", "the heatmap's vertical parameter");
  value_option(app, "--walk-forward", s->walk_forward, "FILE",
               "draw this walk-forward document instead of responses");
  value_option(app, "--sweep", s->sweep, "ANSWER_FILE",
               "draw this evaluated tilvar sweep answer instead of responses");
  value_option(app, "--verdict", s->verdict, "VERDICT_FILE",
               "add the round verdict's panel: training against holdout scores (the responses "
               "must then be the round's three, and the verdict of their round result)");
  value_option(app, "--dataset", s->dataset, "DATASET_FILE",
               "with --verdict and --workload: compute the verdict again, as verify does");
  value_option(app, "--workload", s->workload, "WORKLOAD_FILE",
               "with --verdict and --dataset: the round's training workload");
  repeated_option(app, "--slice", s->slices, "SLICE_FILE",
                  "with --verdict and --dataset: a slice document of the round (once per slice)");
  operands(app, "RESPONSE_FILE", s->responses, "verified responses of distinct slices");
  return [s]() -> tl::expected<Arguments, std::string> {
    if (!s->out.given() || s->out.text.empty()) return complaint("report needs --out FILE");
    if (s->backtest.given()) {
      if (!s->responses.empty() || s->x.given() || s->y.given() || s->verdict.given() ||
          s->dataset.given() || s->workload.given() || !s->slices.empty() ||
          s->walk_forward.given() || s->sweep.given()) {
        return complaint(
            "report --backtest FILE takes no response files, --x, --y, --walk-forward, --sweep, "
            "--verdict, --dataset, --workload or --slice");
      }
      auto backtest = read_backtest_file_options(s->f, s->backtest.text, "report --backtest");
      if (!backtest) return tl::unexpected(std::move(backtest.error()));
      return ReportArguments{.out = s->out.text, .html = s->html, .backtest = *backtest};
    }
    if (const char* name = first_valued_option(s->f); name != nullptr || !s->f.sets.empty() ||
                                                      s->f.lenient || s->f.b.allow_odd ||
                                                      s->f.b.external_format.given()) {
      return complaint("the options of backtest go with report --backtest CONTRACT_FILE");
    }
    if (s->sweep.given()) return report_sweep_arguments(*s);
    if (s->walk_forward.given()) {
      if (!s->responses.empty() || s->x.given() || s->y.given() || s->verdict.given() ||
          s->dataset.given() || s->workload.given() || !s->slices.empty()) {
        return complaint(
            "report --walk-forward FILE takes no response files, --x, --y, --verdict, --dataset, "
            "--workload or --slice");
      }
      return ReportArguments{
          .out = s->out.text, .html = s->html, .walk_forward = s->walk_forward.text};
    }
    if (s->x.given() != s->y.given()) return complaint("--x and --y go together");
    if (s->x.given() && s->x.text == s->y.text) return complaint("--x and --y must differ");
    if (s->dataset.given() != s->workload.given()) {
      return complaint("--dataset and --workload go together");
    }
    if (s->dataset.given() && !s->verdict.given()) {
      return complaint("--dataset and --workload compute a verdict again: they need --verdict");
    }
    if (s->dataset.given() != !s->slices.empty()) {
      return complaint(
          "a verdict is computed again from --dataset, --workload and --slice together");
    }
    if (s->responses.empty()) return complaint("report needs response files");
    return ReportArguments{.out = s->out.text,
                           .html = s->html,
                           .x = s->x.value(),
                           .y = s->y.value(),
                           .responses = s->responses,
                           .verdict = s->verdict.value(),
                           .dataset = s->dataset.value(),
                           .workload = s->workload.value(),
                           .slices = s->slices};
  };
}

// ---------------------------------------------------------------------------
// The command table: the tool's whole vocabulary.

struct CommandSpec {
  std::vector<std::string_view> words;     // {"round", "run"}
  std::vector<std::string_view> synopsis;  // usage lines, after "tilvar "
  std::string_view summary;
  Finisher (*declare)(CLI::App&);
};

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {{"check"},
       {"check CONTRACT_FILE [--bars BARS_FILE [--bars-format csv|json] [--price-column NAME] "
        "[--time-unit s|ms]\n"
        "             [--allow-odd-bars]]"},
       "Reads a contract as the engine will and says, with line and column, what it does with "
       "every line: errors (an atom that matches no form, a skipped line, a dropped value), "
       "warnings and suggestions; exit 1 on an error. The language is described in "
       "docs/language.md.",
       declare_check},
      {{"backtest"},
       {R"(backtest [--lenient] < {"contract":...,"bars":[...],"feeBps":...,"params":[...]})",
        "backtest CONTRACT_FILE --bars BARS_FILE [--bars-format csv|json] [--price-column NAME]\n"
        "             [--time-unit s|ms] [--allow-odd-bars] [--from A] [--to B] [--fee-bps N]\n"
        "             [--set NAME=VALUE]... [--external FILE [--external-format csv|json]] "
        "[--lenient]"},
       "Backtests one contract (with --set values applied) over the bars and prints its plan and "
       "metrics.",
       declare_backtest},
      {{"sweep"},
       {"sweep [--top K] [--threads N] [--progress|--no-progress] [--lenient]\n"
        R"(             < {"contract":...,"universeSize":n,"start":s,"end":e,"bars":[...],"feeBps":...})",
        "sweep CONTRACT_FILE --universe N [--range START:END] [--bars BARS_FILE "
        "[--bars-format csv|json]\n"
        "             [--price-column NAME] [--time-unit s|ms] [--allow-odd-bars] [--from A] [--to "
        "B]\n"
        "             --fee-bps N [--external FILE [--external-format csv|json]]] [--top K] "
        "[--threads N] "
        "[--progress|--no-progress]\n"
        "             [--lenient]"},
       "Lists a range of the contract's candidate universe as the worker materialises it; with "
       "bars, backtests and scores every candidate and picks the best.",
       declare_sweep},
      {{"walk-forward"},
       {"walk-forward [--threads T] [--progress|--no-progress] [--lenient]\n"
        R"(             < {"contract":...,"bars":[...],"universeSize":U,"train":N,"test":M,...})",
        "walk-forward CONTRACT_FILE --bars BARS_FILE [--bars-format csv|json] [--price-column "
        "NAME]\n"
        "             [--time-unit s|ms] [--allow-odd-bars] --universe U --train N --test M "
        "[--step S]\n"
        "             [--from A] [--to B] [--fee-bps F] [--external FILE [--external-format "
        "csv|json]]\n"
        "             [--threads T]\n"
        "             [--progress|--no-progress] [--lenient]"},
       "Re-optimises the universe on rolling training windows, trades each choice on the bars "
       "that follow and reports the stitched out-of-sample result.",
       declare_walk_forward},
      {{"verify"},
       {"verify [--replay SLICE_FILE] < RESPONSE_FILE",
        "verify [--dataset DATASET_FILE --workload WORKLOAD_FILE --slice SLICE_FILE...\n"
        "               RESPONSE_FILE...] < VERDICT_FILE"},
       "Checks a worker response or a round verdict (read on stdin) without running anything, or "
       "by computing it again from its inputs.",
       declare_verify},
      {{"round", "merge"},
       {"round merge --slice SLICE_FILE... RESPONSE_FILE..."},
       "Verifies the responses of a round's three slices, checks each against its slice by "
       "evaluating it again, and merges them into the round result.",
       declare_round_merge},
      {{"round", "run"},
       {"round run [--jobs N] [--out DIR] [--worker PATH] [--timeout SECONDS]\n"
        "                        [--retries N] [--resume] SLICE_FILE..."},
       "Runs the worker on each slice document, retrying failed workers, and merges the "
       "responses.",
       declare_round_run},
      {{"round", "verdict"},
       {"round verdict --dataset DATASET_FILE --workload WORKLOAD_FILE --slice SLICE_FILE...\n"
        "                            RESPONSE_FILE..."},
       "Opens the withheld bars once: tests every candidate of the merged round on them, "
       "estimates the probability of overfitting and decides whether the best may be promoted.",
       declare_round_verdict},
      {{"report"},
       {"report --out FILE [--html] [--x NAME --y NAME] RESPONSE_FILE...",
        "report --out FILE [--html] [--x NAME --y NAME] --verdict VERDICT_FILE\n"
        "                     [--dataset DATASET_FILE --workload WORKLOAD_FILE --slice "
        "SLICE_FILE...]\n"
        "                     RESPONSE_FILE...",
        "report --walk-forward FILE --out FILE [--html]",
        "report --sweep ANSWER_FILE --out FILE [--html] [--x NAME --y NAME]",
        "report --backtest CONTRACT_FILE --bars BARS_FILE [--bars-format csv|json] [--price-column "
        "NAME]\n"
        "                     [--time-unit s|ms] [--allow-odd-bars] [--from A] [--to B] [--fee-bps "
        "N]\n"
        "                     [--set NAME=VALUE]... [--external FILE [--external-format csv|json]] "
        "[--lenient]\n"
        "                     --out FILE [--html]"},
       "Draws the sweep of verified responses (with a round verdict that holds together and is "
       "of their round result, its holdout panel; with the dataset, workload and slices too, the "
       "verdict "
       "computed again first), a walk-forward document, an evaluated sweep answer (a heatmap and "
       "the "
       "distribution of its scores), or the backtest of a contract (the close "
       "with its trades, the equity and the drawdown), as SVG, or as HTML with a table.",
       declare_report},
  };
  return table;
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::string_view word : words) {
    if (!text.empty()) text.push_back(' ');
    text.append(word);
  }
  return text;
}

// "usage: tilvar <line>" for each synopsis line of the rows chosen.
std::string usage_block(const std::vector<const CommandSpec*>& rows) {
  std::string text;
  for (const CommandSpec* row : rows) {
    for (std::string_view line : row->synopsis) {
      text += text.empty() ? "usage: tilvar " : "       tilvar ";
      text.append(line);
      text.push_back('\n');
    }
  }
  return text;
}

std::vector<const CommandSpec*> all_rows() {
  std::vector<const CommandSpec*> rows;
  for (const CommandSpec& row : command_table()) rows.push_back(&row);
  return rows;
}

// The rows whose words start with `prefix`.
std::vector<const CommandSpec*> rows_under(const std::vector<std::string_view>& prefix) {
  std::vector<const CommandSpec*> rows;
  for (const CommandSpec& row : command_table()) {
    if (row.words.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), row.words.begin())) {
      rows.push_back(&row);
    }
  }
  return rows;
}

std::string tool_help() {
  std::string text = usage_block(all_rows());
  text += "       tilvar COMMAND --help\n       tilvar --version\n\ncommands:\n";
  for (const CommandSpec& row : command_table()) {
    std::string name = joined(row.words);
    name.resize(std::max<std::size_t>(name.size() + 2, 16), ' ');
    text += "  " + name + std::string(row.summary) + "\n";
  }
  text +=
      "\nA command prints one line of JSON on stdout and exits 0, or an error document on stderr "
      "and exits 1; a command line it does not understand exits 2.\n";
  return text;
}

// A command's help: its synopsis, summary and each option and operand.
std::string command_help(const CommandSpec& row, const CLI::App& app) {
  std::string text = usage_block({&row});
  text += "\n" + std::string(row.summary) + "\n";
  std::vector<std::pair<std::string, std::string>> entries;
  for (const CLI::Option* option : app.get_options()) {
    std::string name =
        option->get_positional() ? option->get_name(true, false) : option->get_name(false, true);
    if (!option->get_type_name().empty()) name += " " + option->get_type_name();
    entries.emplace_back(std::move(name), option->get_description());
  }
  std::size_t width = 0;
  for (const auto& entry : entries) width = std::max(width, entry.first.size());
  text += "\narguments:\n";
  for (auto& [name, description] : entries) {
    name.resize(width + 2, ' ');
    text += "  " + name + description + "\n";
  }
  return text;
}

// The help of a group of subcommands ("round").
std::string group_help(const std::vector<std::string_view>& prefix) {
  std::string text = usage_block(rows_under(prefix));
  text += "\n";
  for (const CommandSpec* row : rows_under(prefix)) {
    text += "  " + joined(row->words) + ": " + std::string(row->summary) + "\n";
  }
  return text;
}

ParsedLine usage_error(std::string complaint, const std::vector<const CommandSpec*>& rows) {
  ParsedLine line;
  line.kind = ParsedLine::Kind::Usage;
  line.text = std::move(complaint);
  line.usage = usage_block(rows);
  return line;
}

ParsedLine help_line(std::string text) {
  ParsedLine line;
  line.kind = ParsedLine::Kind::Help;
  line.text = std::move(text);
  return line;
}

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

ParsedLine parse(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return usage_error("no command given", all_rows());
  const std::string& command = argv[1];
  if (is_help_word(command) || command == "help") return help_line(tool_help());
  if (command == "--version") {
    ParsedLine line;
    line.kind = ParsedLine::Kind::Version;
    line.text = "tilvar " TILVAR_VERSION "\n";
    return line;
  }
  if (rows_under({command}).empty()) return usage_error("unknown command " + command, all_rows());

  // A group's action must be one of its rows; CLI11 would call a stray word an
  // unexpected argument of the group, which reads less plainly.
  const std::vector<const CommandSpec*> group = rows_under({command});
  if (group.front()->words.size() > 1) {
    if (argv.size() < 3)
      return usage_error(
          command + " needs " +
              [&] {
                std::string names;
                for (const CommandSpec* row : group) {
                  names += names.empty() ? "" : " or ";
                  names.append(row->words[1]);
                }
                return names;
              }(),
          group);
    if (is_help_word(argv[2])) return help_line(group_help({command}));
    if (rows_under({command, argv[2]}).empty()) {
      return usage_error("unknown " + command + " action " + argv[2], group);
    }
  }

  CLI::App tool("", "tilvar");
  tool.require_subcommand(1);
  tool.set_help_flag();
  std::vector<std::pair<const CommandSpec*, CLI::App*>> leaves;
  std::vector<Finisher> finishers;
  for (const CommandSpec& row : command_table()) {
    CLI::App* parent = &tool;
    for (std::size_t i = 0; i + 1 < row.words.size(); ++i) {
      CLI::App* found = nullptr;
      for (CLI::App* sub : parent->get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == row.words[i]) found = sub;
      }
      if (found == nullptr) {
        found = parent->add_subcommand(std::string(row.words[i]));
        found->require_subcommand(1);
        found->set_help_flag();
      }
      parent = found;
    }
    CLI::App* leaf = parent->add_subcommand(std::string(row.words.back()), "");
    leaf->set_help_flag("-h,--help", "print this help and exit");
    leaves.emplace_back(&row, leaf);
    finishers.push_back(row.declare(*leaf));
  }

  std::vector<std::string> reversed(argv.rbegin(), argv.rend() - 1);
  const auto parsed_leaf = [&]() -> std::size_t {
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      if (leaves[i].second->parsed()) return i;
    }
    return leaves.size();
  };
  try {
    tool.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const std::size_t leaf = parsed_leaf();
    if (leaf < leaves.size())
      return help_line(command_help(*leaves[leaf].first, *leaves[leaf].second));
    return help_line(tool_help());
  } catch (const CLI::ParseError& error) {
    const std::size_t leaf = parsed_leaf();
    return usage_error(error.what(), leaf < leaves.size()
                                         ? std::vector<const CommandSpec*>{leaves[leaf].first}
                                         : group);
  }
  const std::size_t leaf = parsed_leaf();
  if (leaf == leaves.size()) return usage_error("no command given", all_rows());
  auto arguments = finishers[leaf]();
  if (!arguments) return usage_error(std::move(arguments.error()), {leaves[leaf].first});
  ParsedLine line;
  line.kind = ParsedLine::Kind::Run;
  line.arguments = std::move(*arguments);
  return line;
}

// ---------------------------------------------------------------------------
// Running the parsed command.

int answer(const Outcome& outcome) {
  if (outcome) {
    return write_stdout(document_line(*outcome)) ? kExitOk : kExitFailed;
  }
  (void)write_all(STDERR_FILENO, error_document_text(outcome.error()));
  return kExitFailed;
}

Outcome with_stdin_document(const std::function<Outcome(const qjson::Value&)>& command) {
  auto text = read_input_text(STDIN_FILENO, "input");
  if (!text) return tl::unexpected(std::move(text.error()));
  auto document = parse_document(*text, "input");
  if (!document) return tl::unexpected(std::move(document.error()));
  return command(*document);
}

// An author command over its input document: the contract is checked first,
// and an error refuses the run unless it is lenient.
// With `pieces`, the command may have written the start of its answer there
// (a listing's candidates); what it returns is then the rest of the answer.
int run_author_command(tl::expected<qjson::Value, std::string> input,
                       const std::optional<std::string>& contract_file, bool lenient,
                       ContractUse use, const std::function<Outcome(const qjson::Value&)>& command,
                       StdoutPieces* pieces = nullptr) {
  if (!input) return answer(tl::unexpected(std::move(input.error())));
  auto taken = take_lenient(std::move(*input));
  if (!taken) return answer(tl::unexpected(std::move(taken.error())));
  qjson::Value& document = taken->first;
  auto param_warnings = normalise_params(document);
  if (!param_warnings) {
    if (!contract_file) return answer(tl::unexpected(std::move(param_warnings.error())));
    // --set on the command line: a usage error.
    (void)write_all(
        STDERR_FILENO,
        "tilvar: --set: " + param_warnings.error() + "\n" +
            usage_block(rows_under({use == ContractUse::Backtest ? "backtest" : "sweep"})));
    return kExitUsage;
  }
  std::optional<ContractCheck> check = check_input_contract(document, use);
  if (check) {
    check->diagnostics.insert(check->diagnostics.begin(), param_warnings->begin(),
                              param_warnings->end());
    std::stable_sort(check->diagnostics.begin(), check->diagnostics.end(),
                     [](const Diagnostic& a, const Diagnostic& b) {
                       return a.line != b.line ? a.line < b.line : a.column < b.column;
                     });
  }
  if (check && check->has_error() && !(lenient || taken->second)) {
    const std::string file = contract_file.value_or("contract");
    const std::string_view text = document.find("contract")->as_string();
    (void)write_all(STDERR_FILENO, compiler_lines(file, text, check->diagnostics) +
                                       refusal_document_text(*check, file));
    return kExitFailed;
  }
  Outcome outcome = command(document);
  if (!outcome) {
    outcome = tl::unexpected(
        reworded_failure(std::move(outcome.error()), document, contract_file.has_value()));
  }
  if (outcome && check) outcome = with_diagnostics(std::move(*outcome), *check);
  if (pieces != nullptr && pieces->started()) {
    if (!outcome) {
      pieces->abandon(outcome.error());
      return kExitFailed;
    }
    // The rest of the object after the members already written, which sort first.
    const std::string rest = qjson::canonical_json::write(*outcome);
    if (!pieces->write("," + rest.substr(1) + "\n")) {
      pieces->abandon({});
      return kExitFailed;
    }
    return kExitOk;
  }
  return answer(outcome);
}

tl::expected<qjson::Value, std::string> stdin_document() {
  auto text = read_input_text(STDIN_FILENO, "input");
  if (!text) return tl::unexpected(std::move(text.error()));
  return parse_document(*text, "input");
}

int run_author(const BacktestArguments& arguments) {
  return run_author_command(
      arguments.contract_file ? backtest_input_from_files(arguments) : stdin_document(),
      arguments.contract_file, arguments.lenient, ContractUse::Backtest, backtest_command);
}

int run_author(const SweepArguments& arguments) {
  SweepOptions options;
  options.threads = arguments.threads.value_or(default_thread_count());
  options.top = arguments.top;
  ProgressLine line("sweep", 0, progress_mode(arguments.progress));
  options.hooks = progress_hooks(line);
  options.memory_available = available_memory_bytes();
  // A listing goes out as it is walked, behind its first member's name.
  StdoutPieces pieces;
  const ListingWriter listing = [&pieces](std::string_view piece) {
    if (!pieces.started() && !pieces.write(R"({"candidates":)")) return false;
    return pieces.write(piece);
  };
  options.listing = &listing;
  const auto sweep = [&](const qjson::Value& input) { return sweep_command(input, options); };
  return run_author_command(
      arguments.contract_file ? sweep_input_from_files(arguments) : stdin_document(),
      arguments.contract_file, arguments.lenient, ContractUse::Sweep, sweep, &pieces);
}

int run_author(const WalkForwardArguments& arguments) {
  WalkForwardOptions options;
  options.threads = arguments.threads.value_or(default_thread_count());
  ProgressLine line("walk-forward", 0, progress_mode(arguments.progress));
  options.hooks = progress_hooks(line);
  options.memory_available = available_memory_bytes();
  const auto walk = [&](const qjson::Value& input) { return walk_forward_command(input, options); };
  return run_author_command(
      arguments.contract_file ? walk_forward_input_from_files(arguments) : stdin_document(),
      arguments.contract_file, arguments.lenient, ContractUse::Sweep, walk);
}

// The author commands and check write their own answers (run_author,
// run_check); dispatch never visits these.
Outcome run_arguments(const BacktestArguments&) { return tl::unexpected(std::string()); }
Outcome run_arguments(const SweepArguments&) { return tl::unexpected(std::string()); }
Outcome run_arguments(const WalkForwardArguments&) { return tl::unexpected(std::string()); }

// A verdict is told from a response by its schema. The names of the checks
// that ran.
tl::expected<std::vector<std::string>, CheckFailure> verify_document(
    const qjson::Value& document, const VerifyArguments& arguments) {
  if (is_verdict_document(document)) {
    if (arguments.replay) {
      return tl::unexpected(CheckFailure{kCheckVerdictReplay,
                                         "--replay replays a response; a verdict is computed again "
                                         "from --dataset, --workload, --slice and its response "
                                         "files"});
    }
    std::optional<VerdictReplayInputs> inputs;
    if (arguments.dataset) {
      inputs = read_verdict_inputs({.dataset_path = *arguments.dataset,
                                    .workload_path = *arguments.workload,
                                    .slice_paths = arguments.slices,
                                    .response_paths = arguments.responses});
    }
    auto verified = verify_verdict(document, inputs ? &*inputs : nullptr);
    if (!verified) return tl::unexpected(std::move(verified.error()));
    return std::move(verified->checks);
  }
  if (arguments.dataset) {
    return tl::unexpected(CheckFailure{
        kCheckVerdictEnvelope, "the input is not a verdict (schema " + std::string(kVerdictSchema) +
                                   "), so there is nothing to compute from --dataset"});
  }
  std::optional<ReplaySlice> replay;
  if (arguments.replay) {
    replay = ReplaySlice{*arguments.replay, read_file_prefix(*arguments.replay, kInputBound + 1)};
  }
  auto verified = verify_response(document, replay);
  if (!verified) return tl::unexpected(std::move(verified.error()));
  return std::move(verified->checks);
}

Outcome run_arguments(const VerifyArguments& arguments) {
  return with_stdin_document([&](const qjson::Value& document) -> Outcome {
    auto passed = verify_document(document, arguments);
    if (!passed) return tl::unexpected(passed.error().text());
    qjson::Array checks;
    for (std::string& name : *passed) checks.emplace_back(std::move(name));
    return qjson::Object{{"checks", std::move(checks)}, {"ok", true}};
  });
}

Outcome run_arguments(const RoundVerdictArguments& arguments) {
  return round_verdict_from_files({.dataset_path = arguments.dataset,
                                   .workload_path = arguments.workload,
                                   .slice_paths = arguments.slices,
                                   .response_paths = arguments.responses});
}

Outcome run_arguments(const RoundMergeArguments& arguments) {
  auto slices = read_round_slices(arguments.slices);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  auto responses = read_responses(arguments.responses);
  if (!responses) return tl::unexpected(std::move(responses.error()));
  return merge_round(*responses, *slices);
}

Outcome run_arguments(const RoundRunArguments& arguments) {
  RoundRunOptions options;
  options.worker = arguments.worker.value_or(default_worker_path());
  options.out_dir = arguments.out;
  options.jobs = arguments.jobs.value_or(0);
  if (arguments.timeout_seconds) options.timeout = std::chrono::seconds(*arguments.timeout_seconds);
  if (arguments.retries) options.retries = *arguments.retries;
  options.resume = arguments.resume;
  options.progress = ::isatty(STDERR_FILENO) == 1;
  return run_round(options, arguments.slices);
}

Outcome run_arguments(const CheckArguments&) { return tl::unexpected(std::string()); }

Outcome run_arguments(const ReportArguments& arguments) {
  if (arguments.sweep) {
    return write_sweep_picture({.answer = *arguments.sweep,
                                .out = arguments.out,
                                .html = arguments.html,
                                .x = arguments.x,
                                .y = arguments.y});
  }
  if (arguments.walk_forward) {
    return write_walk_forward_report(
        {.document = *arguments.walk_forward, .out = arguments.out, .html = arguments.html});
  }
  ReportOptions options{.out = arguments.out,
                        .html = arguments.html,
                        .x = arguments.x,
                        .y = arguments.y,
                        .verdict = arguments.verdict,
                        .dataset = arguments.dataset,
                        .workload = arguments.workload,
                        .slices = arguments.slices};
  return write_report(options, arguments.responses);
}

// The chart of the run `tilvar backtest` makes of the same options, refused
// as backtest refuses its contract.
int run_backtest_chart(const ReportArguments& arguments) {
  const BacktestArguments& backtest = *arguments.backtest;
  BacktestChartOptions options{.out = arguments.out, .html = arguments.html};
  options.inputs.push_back(*backtest.contract_file);
  options.inputs.push_back(*backtest.bars_file);
  if (backtest.external_file) options.inputs.push_back(*backtest.external_file);
  const auto chart = [&](const qjson::Value& input) {
    return write_backtest_chart(input, options);
  };
  return run_author_command(backtest_input_from_files(backtest), backtest.contract_file,
                            backtest.lenient, ContractUse::Backtest, chart);
}

int run_check(const CheckArguments& arguments) {
  auto checked = check_command(arguments);
  if (!checked) return answer(tl::unexpected(std::move(checked.error())));
  if (!checked->compiler.empty()) (void)write_all(STDERR_FILENO, checked->compiler);
  if (!write_stdout(document_line(checked->answer))) return kExitFailed;
  return checked->has_error ? kExitFailed : kExitOk;
}

int dispatch(const std::vector<std::string>& argv) {
  const ParsedLine line = parse_command_line(argv);
  switch (line.kind) {
    case ParsedLine::Kind::Help:
    case ParsedLine::Kind::Version:
      return write_stdout(line.text) ? kExitOk : kExitFailed;
    case ParsedLine::Kind::Usage:
      (void)write_all(STDERR_FILENO, "tilvar: " + line.text + "\n" + line.usage);
      return kExitUsage;
    case ParsedLine::Kind::Run:
      break;
  }
  if (const auto* check = std::get_if<CheckArguments>(&line.arguments)) return run_check(*check);
  if (const auto* a = std::get_if<BacktestArguments>(&line.arguments)) return run_author(*a);
  if (const auto* a = std::get_if<SweepArguments>(&line.arguments)) return run_author(*a);
  if (const auto* a = std::get_if<WalkForwardArguments>(&line.arguments)) return run_author(*a);
  if (const auto* a = std::get_if<ReportArguments>(&line.arguments); a != nullptr && a->backtest) {
    return run_backtest_chart(*a);
  }
  return answer(
      std::visit([](const auto& arguments) { return run_arguments(arguments); }, line.arguments));
}

}  // namespace

ParsedLine parse_command_line(const std::vector<std::string>& argv) {
  try {
    return parse(argv);
  } catch (const std::exception& error) {
    return usage_error(std::string("cannot read the command line: ") + error.what(), all_rows());
  }
}

int run_command_line(const std::vector<std::string>& argv) {
  try {
    set_input_warning_sink([](std::string_view line) { (void)write_all(STDERR_FILENO, line); });
    return dispatch(argv);
  } catch (const std::exception& error) {
    try {
      (void)write_all(STDERR_FILENO,
                      error_document_text(std::string("internal fault: ") + error.what()));
    } catch (...) {
    }
    return kExitFailed;
  } catch (...) {
    return kExitFailed;
  }
}

}  // namespace tilvar
