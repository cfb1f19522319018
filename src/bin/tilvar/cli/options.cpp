#include "cli/options.h"

#include <cmath>
#include <limits>
#include <utility>

#include "qjson/reader.h"
#include "tilvar_core/requests/window_dates.h"

namespace tilvar {

CLI::Option* value_option(CLI::App& app, const std::string& name, Slot& slot,
                          const std::string& value_name, const std::string& description) {
  slot.option = app.add_option(name, slot.text, description)->type_name(value_name);
  return slot.option;
}

void operand(CLI::App& app, const std::string& name, Slot& slot, const std::string& description) {
  slot.option = app.add_option(name, slot.text, description)->type_name("");
}

void operands(CLI::App& app, const std::string& name, std::vector<std::string>& texts,
              const std::string& description) {
  app.add_option(name, texts, description)->type_name("");
}

// "--name VALUE", repeatable; each occurrence takes exactly one value.
CLI::Option* repeated_option(CLI::App& app, const std::string& name,
                             std::vector<std::string>& texts, const std::string& value_name,
                             const std::string& description) {
  return app.add_option(name, texts, description)
      ->type_name(value_name)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* flag_option(CLI::App& app, const std::string& name, bool& value,
                         const std::string& description) {
  return app.add_flag(name, value, description)
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}
// ---------------------------------------------------------------------------
// Conversions of option texts. A failure is the one-line usage complaint.

tl::unexpected<std::string> complaint(std::string text) { return tl::unexpected(std::move(text)); }

namespace {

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

}  // namespace

// The one reader of whole-number option texts.
tl::expected<std::uint64_t, std::string> whole_in(std::string_view name, std::string_view text,
                                                  const WholeBounds& bounds) {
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
                                          std::optional<int> min) {
  const auto value = number_literal(text);
  const double number = value ? value->number_as_f64() : 0.0;
  if (!value || !std::isfinite(number) || (min && !(number >= *min))) {
    std::string wanted = "a finite number";
    if (min) wanted += " of at least " + std::to_string(*min);
    return complaint(std::string(name) + " needs " + wanted + ", got " + std::string(text));
  }
  return number;
}

tl::expected<std::optional<std::uint64_t>, std::string> whole_option(const Slot& slot,
                                                                     std::string_view name,
                                                                     const WholeBounds& bounds) {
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

namespace {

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

}  // namespace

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
// The options several subcommands declare alike.

void declare_bars_file_options(CLI::App& app, BarsFileSlots& s, FileForm* form,
                               bool with_external) {
  FileForm unused;
  FileForm& f = form != nullptr ? *form : unused;
  f.add(
      value_option(app, "--bars-format", s.format, "csv|json",
                   "read BARS_FILE as CSV or as JSON (default: JSON when it starts with [ or {)"));
  f.add(value_option(app, "--price-column", s.price_column, "NAME",
                     "CSV: the column read as the close (\"Adj Close\"); open, high and low are "
                     "scaled by the same factor"));
  f.add(value_option(
      app, "--time-unit", s.time_unit, "s|ms",
      "CSV: how a time written as a number counts (default: ms from 10^11 up, else s)"));
  if (with_external) {
    f.add(value_option(
              app, "--external-format", s.external_format, "csv|json",
              "read the --external FILE as CSV (a time column and one column per series, "
              "joined to the bars by time) or as JSON (default: JSON when it starts with [ or {)"),
          FileForm::Rank::Qualifier);
  }
  f.add(flag_option(app, "--allow-odd-bars", s.allow_odd,
                    "warn of prices at or below 0, a high below or a low above the bar's other "
                    "prices and negative volumes instead of refusing the bars (their order always "
                    "counts)"),
        FileForm::Rank::Flag);
}

// The options of the bars file; each needs --bars.
tl::expected<BarsFileOptions, std::string> bars_file_options(const BarsFileSlots& s,
                                                             bool bars_given, bool external_given) {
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

void declare_bar_options(CLI::App& app, EvaluationSlots& s, const BarOptionsHelp& help,
                         FileForm& form) {
  form.add(value_option(app, "--from", s.from, "A", help.from));
  form.add(value_option(app, "--to", s.to, "B", help.to));
  form.add(value_option(app, "--fee-bps", s.fee, help.fee_value_name, help.fee));
  form.add(value_option(app, "--external", s.external, "FILE", std::string(kExternalHelp)));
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

void declare_backtest_file_options(CLI::App& app, BacktestFileSlots& s) {
  FileForm& form = s.form;
  form.add(value_option(app, "--bars", s.bars, "BARS_FILE", std::string(kBarsHelp)));
  declare_bars_file_options(app, s.b, &form);
  form.add(value_option(app, "--from", s.from, "A",
                        "first " + std::string(kWindowHelp) + " (default 0)"));
  form.add(
      value_option(app, "--to", s.to, "B", "end " + std::string(kWindowHelp) + " (default: all)"));
  form.add(value_option(app, "--fee-bps", s.fee, "N", "fee per side in basis points (default 0)"));
  form.add(repeated_option(app, "--set", s.sets, "NAME=VALUE",
                           "a sweep parameter's value applied to the contract; repeatable"),
           FileForm::Rank::Repeated);
  form.add(value_option(app, "--external", s.external, "FILE", std::string(kExternalHelp)));
  flag_option(app, "--lenient", s.lenient, std::string(kLenientHelp));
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

void slice_option(CLI::App& app, std::vector<std::string>& slices) {
  repeated_option(app, "--slice", slices, "SLICE_FILE",
                  "a slice document of the round (once per slice): every response is checked "
                  "against its slice and evaluated again");
}

std::optional<std::string> FileForm::first_given() const {
  for (Rank rank : {Rank::Valued, Rank::Repeated, Rank::Flag, Rank::Qualifier}) {
    for (const auto& [option, of_rank] : options_) {
      if (of_rank == rank && option->count() > 0) return option->get_name();
    }
  }
  return std::nullopt;
}

}  // namespace tilvar
