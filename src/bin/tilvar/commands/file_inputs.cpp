#include "commands/file_inputs.h"

#include <unistd.h>

#include <utility>

#include "io/streams.h"
#include "tilvar_core/requests/bars_file.h"
#include "tilvar_core/requests/csv_table.h"
#include "tilvar_core/requests/external_series_csv.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvar_core/requests/window_dates.h"

namespace tilvar {

namespace {

// The bars file named on the command line, read and turned into bars.
tl::expected<qjson::Value, std::string> read_bars_file(const std::string& path,
                                                       const BarsFileOptions& options) {
  auto text = read_file_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  return bars_from_file_text(std::move(*text), path, options);
}

}  // namespace

namespace {

// The window [from, to) of `all`, whose first and last are checked already.
qjson::Value window_of(qjson::Array& all, std::uint64_t first, std::uint64_t last) {
  qjson::Array window(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(last)));
  return qjson::Value(std::move(window));
}

struct BarsAndCount {
  qjson::Value window;
  std::uint64_t file_count = 0;
  std::vector<std::int64_t> times;  // the file's bars' times, when they all have one
  std::uint64_t from = 0, to = 0;   // the window
};

// The index --from or --to names: given as one, or the first bar at or after
// the date given.
tl::expected<std::optional<std::uint64_t>, std::string> window_index(
    const qjson::Array& bars, std::optional<std::uint64_t> index, std::optional<std::int64_t> time,
    std::string_view option, const std::string& path) {
  if (!time) return index;
  auto found = index_of_time(bars, *time, option, path);
  if (!found) return failure(std::move(found.error()));
  return std::optional<std::uint64_t>(*found);
}

struct WindowTimes {
  std::optional<std::int64_t> from, to;
};

tl::expected<BarsAndCount, std::string> read_bar_window(const std::string& path,
                                                        const BarsFileOptions& options,
                                                        std::optional<std::uint64_t> from,
                                                        std::optional<std::uint64_t> to,
                                                        WindowTimes times = {}) {
  auto document = read_bars_file(path, options);
  if (!document) return failure(std::move(document.error()));
  auto from_index = window_index(document->as_array(), from, times.from, "--from", path);
  if (!from_index) return failure(std::move(from_index.error()));
  auto to_index = window_index(document->as_array(), to, times.to, "--to", path);
  if (!to_index) return failure(std::move(to_index.error()));
  from = *from_index;
  to = *to_index;
  qjson::Array& all = document->as_array();
  const std::uint64_t count = all.size();
  const std::uint64_t first = from.value_or(0);
  const std::uint64_t last = to.value_or(count);
  if (first > last || last > count) {
    return failure(path + " holds " + std::to_string(count) + " bars, so the window " +
                   std::to_string(first) + ".." + std::to_string(last) + " is outside it");
  }
  std::vector<std::int64_t> bar_times = list_times(all);
  return BarsAndCount{window_of(all, first, last), count, std::move(bar_times), first, last};
}

}  // namespace

tl::expected<qjson::Value, std::string> bar_window(const std::string& path,
                                                   const BarsFileOptions& options,
                                                   std::optional<std::uint64_t> from,
                                                   std::optional<std::uint64_t> to) {
  auto read = read_bar_window(path, options, from, to);
  if (!read) return failure(std::move(read.error()));
  return std::move(read->window);
}

tl::expected<qjson::Value, std::string> external_window(const std::string& path,
                                                        const BarsFileOptions& options,
                                                        std::span<const std::int64_t> bar_times,
                                                        std::uint64_t bar_count,
                                                        std::optional<std::uint64_t> from,
                                                        std::optional<std::uint64_t> to) {
  auto text = read_file_text(path);
  if (!text) return failure(std::move(text.error()));
  tl::expected<qjson::Value, std::string> document;
  if (reads_as_json(*text, options.external_format)) {
    document = parse_document(without_byte_order_mark(*text), path);
  } else {
    if (bar_times.size() != bar_count) {
      return failure(path +
                     ": an external series in CSV is joined to the bars by time, and the "
                     "bars do not all carry an ISO 8601 timestamp");
    }
    auto joined = external_series_from_csv(*text, bar_times, options.time_unit);
    if (!joined) return failure(path + ": " + joined.error());
    if (joined->unmatched > 0) {
      (void)write_all(STDERR_FILENO, "warning: " + path + ": " + std::to_string(joined->unmatched) +
                                         " rows have a time that is no bar's and are not used\n");
    }
    document = std::move(joined->series);
  }
  if (!document) return failure(std::move(document.error()));
  // Only lists of the right length are cut; anything else goes on whole, for
  // the command to refuse with the path of the fault.
  if (!document->is_object()) return document;
  for (auto& [name, series] : document->as_object()) {
    if (!series.is_array()) continue;
    qjson::Array& entries = series.as_array();
    if (entries.size() != bar_count) {
      return failure(path + ": series " + name + " has " + std::to_string(entries.size()) +
                     " entries, one per bar (" + std::to_string(bar_count) + ") is needed");
    }
    series = window_of(entries, from.value_or(0), to.value_or(bar_count));
  }
  return document;
}

tl::expected<qjson::Value, std::string> backtest_input_from_files(
    const BacktestArguments& arguments) {
  auto contract = read_file_text(arguments.contract_file.value_or(""));
  if (!contract) return failure(std::move(contract.error()));
  auto bars =
      read_bar_window(arguments.bars_file.value_or(""), arguments.bars_options, arguments.from,
                      arguments.to, {arguments.from_time, arguments.to_time});
  if (!bars) return failure(std::move(bars.error()));
  // Built member by member: g++ 12 at -O3 misreads initializer lists of
  // values as reads of uninitialised storage.
  qjson::Object input;
  input.emplace("contract", std::move(*contract));
  input.emplace("bars", std::move(bars->window));
  if (arguments.bars_options.allow_odd_bars) input.emplace("allowOddBars", true);
  if (arguments.external_file) {
    auto external = external_window(*arguments.external_file, arguments.bars_options, bars->times,
                                    bars->file_count, bars->from, bars->to);
    if (!external) return failure(std::move(external.error()));
    input.emplace("external", std::move(*external));
  }
  input.emplace("feeBps", qjson::Value::from_f64(arguments.fee_bps.value_or(0.0)));
  if (!arguments.params.empty()) {
    qjson::Array params;
    for (const auto& [name, value] : arguments.params) {
      qjson::Array pair;
      pair.emplace_back(name);
      pair.push_back(qjson::Value::from_f64(value));
      params.emplace_back(std::move(pair));
    }
    input.emplace("params", std::move(params));
  }
  qjson::Value document(std::move(input));
  return document;
}

tl::expected<qjson::Value, std::string> sweep_input_from_files(const SweepArguments& arguments) {
  auto contract = read_file_text(arguments.contract_file.value_or(""));
  if (!contract) return failure(std::move(contract.error()));
  const std::uint64_t universe = arguments.universe.value_or(0);
  const auto [start, end] = arguments.range.value_or(std::pair{std::uint64_t{0}, universe});
  qjson::Object input;
  input.emplace("contract", std::move(*contract));
  input.emplace("universeSize", qjson::Value::unsigned_integer(universe));
  input.emplace("start", qjson::Value::unsigned_integer(start));
  input.emplace("end", qjson::Value::unsigned_integer(end));
  if (arguments.bars_file) {
    auto bars = read_bar_window(*arguments.bars_file, arguments.bars_options, arguments.from,
                                arguments.to, {arguments.from_time, arguments.to_time});
    if (!bars) return failure(std::move(bars.error()));
    input.emplace("bars", std::move(bars->window));
    if (arguments.bars_options.allow_odd_bars) input.emplace("allowOddBars", true);
    input.emplace("feeBps", qjson::Value::from_f64(arguments.fee_bps.value_or(0.0)));
    // Where the window lies in the file, which the answer records.
    input.emplace("from", qjson::Value::unsigned_integer(bars->from));
    input.emplace("to", qjson::Value::unsigned_integer(bars->to));
    if (arguments.external_file) {
      auto external = external_window(*arguments.external_file, arguments.bars_options, bars->times,
                                      bars->file_count, bars->from, bars->to);
      if (!external) return failure(std::move(external.error()));
      input.emplace("external", std::move(*external));
    }
  }
  qjson::Value document(std::move(input));
  return document;
}

tl::expected<qjson::Value, std::string> walk_forward_input_from_files(
    const WalkForwardArguments& arguments) {
  auto contract = read_file_text(arguments.contract_file.value_or(""));
  if (!contract) return failure(std::move(contract.error()));
  const std::string path = arguments.bars_file.value_or("");
  auto bars = read_bars_file(path, arguments.bars_options);
  if (!bars) return failure(std::move(bars.error()));
  const std::uint64_t bar_count = bars->as_array().size();
  const std::vector<std::int64_t> times =
      arguments.external_file ? list_times(bars->as_array()) : std::vector<std::int64_t>();
  auto from = window_index(bars->as_array(), arguments.from, arguments.from_time, "--from", path);
  if (!from) return failure(std::move(from.error()));
  auto to = window_index(bars->as_array(), arguments.to, arguments.to_time, "--to", path);
  if (!to) return failure(std::move(to.error()));
  qjson::Object input;
  input.emplace("contract", std::move(*contract));
  input.emplace("bars", std::move(*bars));
  if (arguments.bars_options.allow_odd_bars) input.emplace("allowOddBars", true);
  if (arguments.external_file) {
    // Indexed like the bars, whole: each fold takes the entries of its own bars.
    auto external = external_window(*arguments.external_file, arguments.bars_options, times,
                                    bar_count, std::nullopt, std::nullopt);
    if (!external) return failure(std::move(external.error()));
    input.emplace("external", std::move(*external));
  }
  const std::pair<const char*, const std::optional<std::uint64_t>*> counts[] = {
      {"universeSize", &arguments.universe},
      {"train", &arguments.train},
      {"test", &arguments.test},
      {"step", &arguments.step},
      {"from", &*from},
      {"to", &*to}};
  for (const auto& [member, value] : counts) {
    if (*value) input.emplace(member, qjson::Value::unsigned_integer(**value));
  }
  if (arguments.fee_bps) input.emplace("feeBps", qjson::Value::from_f64(*arguments.fee_bps));
  qjson::Value document(std::move(input));
  return document;
}

}  // namespace tilvar
