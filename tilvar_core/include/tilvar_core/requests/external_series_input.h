// Series supplied from outside the bars for "external(NAME)" operands: read
// from a JSON object {"NAME": [number or null, ...], ...} with one entry per bar
// of the selected bars, and cut to the bars of a window. Names are normalised as
// the engine looks them up, so two names that normalise alike would silently
// shadow each other and are refused instead.
//
//   auto context = external_series_from_json(*member, bars.size());
//   auto fold = external_series_window(*context, 400, 500);  // entries 400..499
#pragma once

#include <cstddef>
#include <string>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/cpu/external.h"

namespace tilvar {

// Fails with a message naming the offending member by its path under
// `external`: not an object, a series that is not a list or has not
// `bar_count` entries, an entry that is neither a number nor null, two names
// that normalise to one.
[[nodiscard]] tl::expected<tilvarscript_cuda_engine::ExternalSeriesContext, std::string>
external_series_from_json(const qjson::Value& external, std::size_t bar_count);

// Entries begin .. end-1 of every series, so that entry 0 belongs to the
// window's first bar. Requires begin <= end <= every series' length.
tilvarscript_cuda_engine::ExternalSeriesContext external_series_window(
    const tilvarscript_cuda_engine::ExternalSeriesContext& context, std::size_t begin,
    std::size_t end);

}  // namespace tilvar
