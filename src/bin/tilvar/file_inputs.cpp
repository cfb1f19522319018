#include "file_inputs.h"

#include <utility>

#include "streams.h"

namespace tilvar_cli {

namespace {

tl::unexpected<std::string> failure(std::string message) {
  return tl::unexpected(std::move(message));
}

}  // namespace

tl::expected<qjson::Value, std::string> bar_window(const std::string& path,
                                                   std::optional<std::uint64_t> from,
                                                   std::optional<std::uint64_t> to) {
  auto document = read_file_document(path);
  if (!document) return failure(std::move(document.error()));
  if (!document->is_array()) return failure(path + ": bars must be a list of bars");
  qjson::Array& all = document->as_array();
  const std::uint64_t count = all.size();
  const std::uint64_t first = from.value_or(0);
  const std::uint64_t last = to.value_or(count);
  if (first > last || last > count) {
    return failure(path + " holds " + std::to_string(count) + " bars, so the window " +
                   std::to_string(first) + ".." + std::to_string(last) + " is outside it");
  }
  qjson::Array window(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(last)));
  return qjson::Value(std::move(window));
}

tl::expected<qjson::Value, std::string> backtest_input_from_files(
    const BacktestArguments& arguments) {
  auto contract = read_file_text(arguments.contract_file.value_or(""));
  if (!contract) return failure(std::move(contract.error()));
  auto bars = bar_window(arguments.bars_file.value_or(""), arguments.from, arguments.to);
  if (!bars) return failure(std::move(bars.error()));
  // Built member by member: g++ 12 at -O3 misreads initializer lists of
  // values as reads of uninitialised storage.
  qjson::Object input;
  input.emplace("contract", std::move(*contract));
  input.emplace("bars", std::move(*bars));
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
    auto bars = bar_window(*arguments.bars_file, arguments.from, arguments.to);
    if (!bars) return failure(std::move(bars.error()));
    input.emplace("bars", std::move(*bars));
    input.emplace("feeBps", qjson::Value::from_f64(arguments.fee_bps.value_or(0.0)));
  }
  qjson::Value document(std::move(input));
  return document;
}

}  // namespace tilvar_cli
