// Reading the members of the tool's JSON input documents, one message per kind
// of fault: `backtest`, `sweep` and `walk-forward` take their members through
// these, so the same member is accepted and refused alike everywhere.
//
//   auto object = input_object(input, {"bars", "contract"}, {"contract"});
//   auto bars = bars_member(input);  // "bars are invalid: missing field `close`"
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

inline tl::unexpected<std::string> failure(std::string message) {
  return tl::unexpected(std::move(message));
}

// `key`, as the messages name members.
std::string quoted(std::string_view key);

// The input object, with every member among `known` and every one of
// `required` present.
[[nodiscard]] tl::expected<const qjson::Object*, std::string> input_object(
    const qjson::Value& input, std::initializer_list<std::string_view> known,
    std::initializer_list<std::string_view> required);

[[nodiscard]] tl::expected<std::string_view, std::string> string_member(const qjson::Value& input,
                                                                        std::string_view key);

[[nodiscard]] tl::expected<std::uint64_t, std::string> unsigned_member(const qjson::Value& input,
                                                                       std::string_view key);

// `bars`, read by the engine's own bar reader (either bar form), each bar
// checked (see bar_checks.h); with "allowOddBars": true the price and volume
// faults are warnings on standard error.
[[nodiscard]] tl::expected<std::vector<tilvarscript_cuda_engine::Bar>, std::string> bars_member(
    const qjson::Value& input);

// Bars a front end holds as records already (a table's columns), checked as
// bars_member checks a document's: `times` holds each bar's time when every bar
// has one (else empty), faults are named by their place in the list
// ("/bars/7/high"), and with `odd_allowed` the price and volume faults are
// warnings.
[[nodiscard]] tl::expected<void, std::string> check_bar_records(
    std::span<const tilvarscript_cuda_engine::Bar> bars, std::span<const std::int64_t> times,
    bool odd_allowed);

// `feeBps`, which must be there and be a finite number of at least 0.
[[nodiscard]] tl::expected<double, std::string> fee_member(const qjson::Value& input);

// A parameter set written as [[name, number]...], the form of `params`.
[[nodiscard]] tl::expected<tilvarscript_cuda_engine::ParamSet, std::string> param_set_from_json(
    const qjson::Value& value);

// The `external` member for `bar_count` bars; no context when it is absent.
[[nodiscard]] tl::expected<std::optional<tilvarscript_cuda_engine::ExternalSeriesContext>,
                           std::string>
external_member(const qjson::Value& input, std::size_t bar_count);

}  // namespace tilvar
