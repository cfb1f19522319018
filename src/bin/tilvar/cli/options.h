// The options the subcommands declare on their CLI11 apps, and the one reading
// of each option's text. Every valued option is given at most once (CLI11's
// default policy refuses a repeat); flags are made to refuse repeats and values
// too. A failed reading is the command line's one-line usage complaint.
//
//   Slot fee;
//   form.add(value_option(app, "--fee-bps", fee, "N", "fee per side in basis points"));
//   auto bps = fee_option(fee);  // "--fee-bps needs a finite number of at least 0, got x"
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "commands/backtest.h"
#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

inline constexpr std::size_t kMaxThreads = 4096;

// The text of a valued option or operand, and whether it was given.
struct Slot {
  std::string text;
  CLI::Option* option = nullptr;
  bool given() const { return option->count() > 0; }
  std::optional<std::string> value() const {
    return given() ? std::optional<std::string>(text) : std::nullopt;
  }
};

// The declarations; each returns the option it declared.
CLI::Option* value_option(CLI::App& app, const std::string& name, Slot& slot,
                          const std::string& value_name, const std::string& description);
void operand(CLI::App& app, const std::string& name, Slot& slot, const std::string& description);
void operands(CLI::App& app, const std::string& name, std::vector<std::string>& texts,
              const std::string& description);
// "--name VALUE", repeatable; each occurrence takes exactly one value.
CLI::Option* repeated_option(CLI::App& app, const std::string& name,
                             std::vector<std::string>& texts, const std::string& value_name,
                             const std::string& description);
CLI::Option* flag_option(CLI::App& app, const std::string& name, bool& value,
                         const std::string& description);

// The options of a command's file form, the form with CONTRACT_FILE: each is
// added here as it is declared, so that one given without CONTRACT_FILE is
// named from the declarations themselves. Among several given, the first of
// the valued options is named, then of the repeated ones, then of the flags,
// then of the options that only say how another option's file is read
// (--external-format); each kind in the order declared.
class FileForm {
 public:
  enum class Rank : std::uint8_t { Valued, Repeated, Flag, Qualifier };
  void add(CLI::Option* option, Rank rank = Rank::Valued) { options_.emplace_back(option, rank); }
  // The name of the first given, by the order above.
  std::optional<std::string> first_given() const;

 private:
  std::vector<std::pair<CLI::Option*, Rank>> options_;
};

tl::unexpected<std::string> complaint(std::string text);

// Every number on the command line has one grammar: one JSON number literal
// and nothing else (no spaces around it, no plus sign, no base prefix). A
// whole number is one written with digits alone ("10", not "10.0" or "1e1").
//
// The bounds of a whole-number option, and what its count is of.
struct WholeBounds {
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::string_view unit = {};  // "seconds": "a whole number of seconds from ..."
};
// The one reader of whole-number option texts.
tl::expected<std::uint64_t, std::string> whole_in(std::string_view name, std::string_view text,
                                                  const WholeBounds& bounds = {});
// The one reader of real-number option texts: finite, and at least `min`.
tl::expected<double, std::string> real_in(std::string_view name, std::string_view text,
                                          std::optional<int> min = std::nullopt);
tl::expected<std::optional<std::uint64_t>, std::string> whole_option(
    const Slot& slot, std::string_view name, const WholeBounds& bounds = {});
// A fee in basis points per side: finite and at least 0.
tl::expected<std::optional<double>, std::string> fee_option(const Slot& slot);
// --range START:END, half-open.
tl::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> index_range(
    const std::string& text);
// --set NAME=VALUE.
tl::expected<NamedNumber, std::string> named_number(const std::string& text);

// Both window options as dates, in order.
tl::expected<void, std::string> read_window_dates(const Slot& from_slot, const Slot& to_slot,
                                                  std::optional<std::int64_t>& from_time,
                                                  std::optional<std::int64_t>& to_time);
// The bar window options: --from and --to, both optional, in order, each a bar
// index or a date.
tl::expected<void, std::string> read_window(const Slot& from_slot, const Slot& to_slot,
                                            std::optional<std::uint64_t>& from,
                                            std::optional<std::uint64_t>& to,
                                            std::optional<std::int64_t>& from_time,
                                            std::optional<std::int64_t>& to_time);

// The first of `slots` that was given, for "needs" complaints.
const char* first_given(std::initializer_list<std::pair<const char*, const Slot*>> slots);

inline constexpr std::string_view kWindowHelp =
    "bar index, or an ISO 8601 date or date-time (the first bar at or after it); the bars kept are "
    "[--from, --to)";
inline constexpr std::string_view kLenientHelp =
    "run a contract that tilvar check refuses, as the engine reads it (the answer carries the "
    "diagnostics)";
inline constexpr std::string_view kExternalHelp =
    "series for external(NAME) operands: a JSON object of lists, one entry (number or null) per "
    "bar of BARS_FILE, or CSV with a time column and one column per series, joined by time";
inline constexpr std::string_view kBarsHelp =
    "the bars: a JSON list of bars, or CSV with a header row naming a date or time column and "
    "open, high, low, close and volume (in any case and order; other columns are ignored)";

// How the bars file is read: its format and the CSV reading's choices.
struct BarsFileSlots {
  Slot format, price_column, time_unit, external_format;
  bool allow_odd = false;
};
// Declared on `app`, and added to `form` when there is one.
void declare_bars_file_options(CLI::App& app, BarsFileSlots& s, FileForm* form,
                               bool with_external = true);
// The options of the bars file; each needs --bars.
tl::expected<BarsFileOptions, std::string> bars_file_options(const BarsFileSlots& s,
                                                             bool bars_given,
                                                             bool external_given = false);

void contract_operand(CLI::App& app, Slot& slot);
// An option of the file form given without CONTRACT_FILE.
tl::unexpected<std::string> needs_contract_file(std::string_view name);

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
void declare_bar_options(CLI::App& app, EvaluationSlots& s, const BarOptionsHelp& help,
                         FileForm& form);
void declare_evaluation_switches(CLI::App& app, EvaluationSlots& s,
                                 const std::string& threads_value_name);
// --threads and the progress switches.
tl::expected<void, std::string> read_evaluation_switches(const EvaluationSlots& s,
                                                         std::optional<std::size_t>& threads,
                                                         std::optional<bool>& shown);

// The options of backtest's file form, which `report --backtest` takes too.
struct BacktestFileSlots {
  Slot bars, from, to, fee, external;
  BarsFileSlots b;
  std::vector<std::string> sets;
  bool lenient = false;
  FileForm form;  // every option above but --lenient
};
void declare_backtest_file_options(CLI::App& app, BacktestFileSlots& s);
// The file form's arguments for the contract file `contract`; `command` names
// the command line's form in the message for a missing --bars.
tl::expected<BacktestArguments, std::string> read_backtest_file_options(const BacktestFileSlots& s,
                                                                        const std::string& contract,
                                                                        std::string_view command);

// "--slice SLICE_FILE", once for each of the round's slice documents.
void slice_option(CLI::App& app, std::vector<std::string>& slices);

}  // namespace tilvar
