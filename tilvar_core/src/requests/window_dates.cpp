#include "tilvar_core/requests/window_dates.h"

#include "tilvar_core/requests/bar_time.h"

namespace tilvar {

namespace {

const qjson::Value* timestamp_of(const qjson::Value& bar) {
  if (bar.is_object()) return bar.find("timestamp");
  if (bar.is_array() && !bar.as_array().empty()) return &bar.as_array().front();
  return nullptr;
}

}  // namespace

bool is_date_text(std::string_view text) {
  if (text.size() < 5 || text[4] != '-') return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

tl::expected<std::int64_t, std::string> read_date_option(std::string_view name,
                                                         std::string_view text) {
  auto time = read_bar_time(text);
  if (!time) {
    return tl::unexpected(std::string(name) +
                          " needs a bar index or an ISO 8601 date or date-time, got " +
                          std::string(text) + ", which " + time.error());
  }
  return *time;
}

tl::expected<std::uint64_t, std::string> index_of_time(const qjson::Array& bars, std::int64_t time,
                                                       std::string_view option,
                                                       std::string_view what) {
  std::uint64_t index = bars.size();
  for (std::size_t i = 0; i < bars.size(); ++i) {
    const qjson::Value* stamp = timestamp_of(bars[i]);
    const auto read =
        stamp != nullptr && stamp->is_string() ? read_iso_time(stamp->as_string()) : std::nullopt;
    if (!read) {
      return tl::unexpected(std::string(option) + " is a date, but bar " + std::to_string(i) +
                            " of " + std::string(what) +
                            " has no ISO 8601 timestamp: give a bar index instead");
    }
    // The bars are checked to increase, so the first at or after is the one.
    if (index == bars.size() && *read >= time) index = i;
  }
  return index;
}

std::vector<std::int64_t> list_times(const qjson::Array& bars) {
  std::vector<std::int64_t> times;
  times.reserve(bars.size());
  for (const qjson::Value& bar : bars) {
    const qjson::Value* stamp = timestamp_of(bar);
    const auto read =
        stamp != nullptr && stamp->is_string() ? read_iso_time(stamp->as_string()) : std::nullopt;
    if (!read) return {};
    times.push_back(*read);
  }
  return times;
}

}  // namespace tilvar
