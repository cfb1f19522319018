#include "tilvar_core/requests/input_members.h"

#include <cmath>
#include <utility>

#include "qjson/canonical_json.h"
#include "tilvar_core/requests/bar_checks.h"
#include "tilvar_core/requests/external_series_input.h"
#include "tilvar_core/requests/input_warnings.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

constexpr std::string_view kInputNotObject = "input must be a JSON object";
constexpr std::string_view kBarsShape = "bars must be a list of bars";

}  // namespace

std::string quoted(std::string_view key) {
  std::string text(1, '`');
  text.append(key);
  text.push_back('`');
  return text;
}

tl::expected<const qjson::Object*, std::string> input_object(
    const Value& input, std::initializer_list<std::string_view> known,
    std::initializer_list<std::string_view> required) {
  if (!input.is_object()) return failure(std::string(kInputNotObject));
  const qjson::Object& object = input.as_object();
  for (const auto& [key, value] : object) {
    bool is_known = false;
    for (std::string_view name : known) is_known = is_known || key == name;
    if (!is_known) return failure("unknown input member " + quoted(key));
  }
  for (std::string_view name : required) {
    if (input.find(name) == nullptr) return failure("missing input member " + quoted(name));
  }
  return &object;
}

tl::expected<std::string_view, std::string> string_member(const Value& input,
                                                          std::string_view key) {
  const Value* value = input.find(key);
  if (value == nullptr || !value->is_string()) {
    return failure(quoted(key) + " must be a string");
  }
  return std::string_view(value->as_string());
}

tl::expected<std::uint64_t, std::string> unsigned_member(const Value& input, std::string_view key) {
  const Value* value = input.find(key);
  if (value == nullptr || value->kind() != qjson::Kind::Unsigned) {
    return failure(quoted(key) + " must be an unsigned integer");
  }
  return value->as_unsigned();
}

tl::expected<std::vector<tce::Bar>, std::string> bars_member(const Value& input) {
  const Value* bars = input.find("bars");
  if (bars == nullptr || !bars->is_array()) return failure(std::string(kBarsShape));
  // The engine's own reader decides what a bar is, so the tool accepts exactly
  // the bar forms the engine does.
  auto read = bars_with_places(*bars);
  if (!read) return failure("bars are invalid: " + read.error());
  bool odd_allowed = false;
  if (const Value* allow = input.find("allowOddBars")) {
    if (!allow->is_bool()) return failure(quoted("allowOddBars") + " must be true or false");
    odd_allowed = allow->as_bool();
  }
  auto checked = check_bar_records(*read, iso_times(*read), odd_allowed);
  if (!checked) return failure(std::move(checked.error()));
  return read;
}

tl::expected<void, std::string> check_bar_records(std::span<const tce::Bar> bars,
                                                  std::span<const std::int64_t> times,
                                                  bool odd_allowed) {
  auto checked = check_bars(bars, times, json_bar_place, {.odd_bars_allowed = odd_allowed});
  if (!checked) return failure("bars are invalid: " + checked.error());
  for (const std::string& warning : *checked) {
    warn_about_input("warning: bars allowed though odd (allowOddBars): " + warning + "\n");
  }
  return {};
}

tl::expected<tce::ParamSet, std::string> param_set_from_json(const Value& value) {
  constexpr std::string_view kParamsShape = "params must be a list of [name, number] pairs";
  if (!value.is_array()) return failure(std::string(kParamsShape));
  tce::ParamSet set;
  set.reserve(value.as_array().size());
  for (const Value& pair : value.as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !pair.as_array()[1].is_number()) {
      return failure(std::string(kParamsShape));
    }
    set.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].number_as_f64());
  }
  return set;
}

tl::expected<double, std::string> fee_member(const Value& input) {
  const Value* fee = input.find("feeBps");
  // A fee is finite and at least 0: the tool's authors' runs never pay the
  // trader for trading (the worker's pinned fee is read by the worker itself).
  if (fee == nullptr || !fee->is_number() || !std::isfinite(fee->number_as_f64()) ||
      !(fee->number_as_f64() >= 0.0)) {
    return failure(quoted("feeBps") + " must be a finite number of at least 0");
  }
  return fee->number_as_f64();
}

tl::expected<std::optional<tce::ExternalSeriesContext>, std::string> external_member(
    const Value& input, std::size_t bar_count) {
  const Value* external = input.find("external");
  if (external == nullptr) return std::optional<tce::ExternalSeriesContext>();
  auto context = external_series_from_json(*external, bar_count);
  if (!context) return failure(std::move(context.error()));
  return std::optional<tce::ExternalSeriesContext>(std::move(*context));
}

}  // namespace tilvar
