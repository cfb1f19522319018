#include "tilvar_core/requests/bar_checks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "qjson/canonical_json.h"
#include "tilvar_core/requests/bar_time.h"
#include "tilvar_core/requests/row_faults.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;

namespace {

std::string number_text(double value) {
  std::string out;
  qjson::canonical_json::append_float(value, out);
  return out;
}

struct Price {
  std::string_view name;
  double value;
};

// The price and volume faults of one bar.
void odd_values(const tce::Bar& bar, std::size_t index, const BarPlace& place, RowFaults& faults) {
  const std::array<Price, 4> prices = {
      {{"open", bar.open}, {"high", bar.high}, {"low", bar.low}, {"close", bar.close}}};
  bool finite = true;
  for (const Price& price : prices) {
    if (!std::isfinite(price.value)) {
      faults.add(place(index, price.name), "is not a finite number");
      finite = false;
    } else if (!(price.value > 0.0)) {
      faults.add(place(index, price.name), number_text(price.value) + " is not above 0");
    }
  }
  if (!std::isfinite(bar.volume)) {
    faults.add(place(index, "volume"), "is not a finite number");
  } else if (bar.volume < 0.0) {
    faults.add(place(index, "volume"), number_text(bar.volume) + " is negative");
  }
  if (!finite) return;
  for (const Price& other : {prices[0], prices[2], prices[3]}) {
    if (bar.high < other.value) {
      faults.add(place(index, "high"), number_text(bar.high) + " is below the " +
                                           std::string(other.name) + " " +
                                           number_text(other.value));
      break;
    }
  }
  for (const Price& other : {prices[0], prices[1], prices[3]}) {
    if (bar.low > other.value) {
      faults.add(place(index, "low"), number_text(bar.low) + " is above the " +
                                          std::string(other.name) + " " + number_text(other.value));
      break;
    }
  }
}

// The member of a JSON bar the engine's reader refuses, by trying each alone.
std::string refused_member(const qjson::Value& bar) {
  static constexpr std::array<std::string_view, 6> kFields = {"timestamp", "open",  "high",
                                                              "low",       "close", "volume"};
  if (bar.is_object()) {
    for (std::string_view field : kFields) {
      const qjson::Value* value = bar.find(field);
      if (value == nullptr) continue;
      const bool fits =
          field == kFields[0] ? (value->is_null() || value->is_string()) : value->is_number();
      if (!fits) return std::string(1, '/').append(field);
    }
  } else if (bar.is_array()) {
    const qjson::Array& elements = bar.as_array();
    for (std::size_t i = 0; i < elements.size() && i < kFields.size(); ++i) {
      const qjson::Value& value = elements[i];
      const bool fits = i == 0 ? (value.is_null() || value.is_string()) : value.is_number();
      if (!fits) return std::string(1, '/').append(std::to_string(i));
    }
  }
  return "";
}

}  // namespace

std::string json_bar_place(std::size_t index, std::string_view column) {
  std::string place = std::string("/bars/").append(std::to_string(index));
  if (!column.empty()) {
    place.push_back('/');
    place.append(column);
  }
  return place;
}

tl::expected<std::vector<std::string>, std::string> check_bars(std::span<const tce::Bar> bars,
                                                               std::span<const std::int64_t> times,
                                                               const BarPlace& place,
                                                               BarCheckOptions options) {
  const bool ordered = times.size() == bars.size();
  if (ordered && times.size() >= 2) {
    bool newest_first = true;
    for (std::size_t i = 1; i < times.size() && newest_first; ++i) {
      newest_first = times[i] < times[i - 1];
    }
    if (newest_first) {
      return tl::unexpected("the bars run newest first (" + place(0, "") + " is " +
                            normal_bar_time(times[0]) + ", " + place(1, "") + " is " +
                            normal_bar_time(times[1]) + "): sort them oldest first");
    }
  }
  RowFaults faults;
  RowFaults odd_allowed;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    odd_values(bars[i], i, place, options.odd_bars_allowed ? odd_allowed : faults);
    if (!ordered || i == 0 || times[i] > times[i - 1]) continue;
    faults.add(place(i, "timestamp"),
               normal_bar_time(times[i]) +
                   (times[i] == times[i - 1] ? " is the time of " : " is before the time of ") +
                   place(i - 1, "") + " (" + normal_bar_time(times[i - 1]) +
                   "); times must increase strictly, oldest first");
  }
  if (!faults.empty()) return tl::unexpected(faults.message());
  std::vector<std::string> warnings;
  if (!odd_allowed.empty()) warnings.push_back(odd_allowed.message());
  return warnings;
}

std::vector<std::int64_t> iso_times(std::span<const tce::Bar> bars) {
  std::vector<std::int64_t> times;
  times.reserve(bars.size());
  for (const tce::Bar& bar : bars) {
    if (!bar.timestamp) return {};
    const auto time = read_iso_time(*bar.timestamp);
    if (!time) return {};
    times.push_back(*time);
  }
  return times;
}

tl::expected<std::vector<tce::Bar>, std::string> bars_with_places(const qjson::Value& list) {
  auto read = tce::bars_from_value(list);
  if (read || !list.is_array()) return read;
  // The reader names no bar; the first one it refuses alone is the one.
  const qjson::Array& elements = list.as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto alone = tce::bars_from_value(qjson::Value(qjson::Array{elements[i]}));
    if (!alone) {
      return tl::unexpected(json_bar_place(i, "") + refused_member(elements[i]) + ": " +
                            alone.error());
    }
  }
  return read;
}

}  // namespace tilvar
