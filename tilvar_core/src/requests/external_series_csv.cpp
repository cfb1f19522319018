#include "tilvar_core/requests/external_series_csv.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "tilvar_core/requests/csv_bars.h"
#include "tilvar_core/requests/csv_table.h"
#include "tilvar_core/requests/row_faults.h"

namespace tilvar {

tl::expected<JoinedSeries, std::string> external_series_from_csv(
    std::string_view text, std::span<const std::int64_t> bar_times, EpochUnit unit) {
  auto header = read_csv_header(text);
  if (!header) return tl::unexpected(std::move(header.error()));
  auto time_columns = csv_time_columns(*header);
  if (!time_columns) return tl::unexpected(std::move(time_columns.error()));
  std::vector<std::size_t> asked = {time_columns->time};
  if (time_columns->clock) asked.push_back(*time_columns->clock);
  const std::size_t first_series = asked.size();
  for (std::size_t i = 0; i < header->names.size(); ++i) {
    if (i != time_columns->time && i != time_columns->clock) asked.push_back(i);
  }
  if (asked.size() == first_series) {
    return tl::unexpected("has no series column beside its time; its header (line " +
                          std::to_string(header->line) + ") is: " + header->text);
  }
  const std::size_t series_count = asked.size() - first_series;
  std::vector<std::vector<std::optional<double>>> values(
      series_count, std::vector<std::optional<double>>(bar_times.size()));
  std::vector<std::uint64_t> line_of_bar(bar_times.size(), 0);
  JoinedSeries out;
  RowFaults faults;
  std::string joined;
  auto read = read_csv_rows(
      text, *header, asked, [&](std::uint64_t line, std::span<const char* const> fields) {
        const std::string at = "line " + std::to_string(line) + ", column ";
        const std::string_view time_text = csv_time_text(
            *time_columns, fields[0], time_columns->clock ? fields[1] : nullptr, joined);
        auto time = read_bar_time(time_text, unit);
        if (!time) {
          faults.add(at + time_columns->name,
                     std::string(1, '"').append(time_text).append("\" ") + time.error());
          return true;
        }
        const auto bar = std::lower_bound(bar_times.begin(), bar_times.end(), *time);
        if (bar == bar_times.end() || *bar != *time) {
          ++out.unmatched;
          return true;
        }
        const auto index = static_cast<std::size_t>(bar - bar_times.begin());
        if (line_of_bar[index] != 0) {
          faults.add(at + time_columns->name, normal_bar_time(*time) +
                                                  " is also the time of line " +
                                                  std::to_string(line_of_bar[index]));
          return true;
        }
        line_of_bar[index] = line;
        for (std::size_t s = 0; s < series_count; ++s) {
          const char* field = fields[first_series + s];
          if (*field == '\0') continue;  // an empty field is null
          auto value = csv_number(field);
          if (!value) {
            faults.add(at + header->names[asked[first_series + s]], value.error());
          } else {
            values[s][index] = *value;
          }
        }
        return true;
      });
  if (!read) return tl::unexpected(std::move(read.error()));
  if (!faults.empty()) return tl::unexpected(faults.message());
  qjson::Object series;
  for (std::size_t s = 0; s < series_count; ++s) {
    qjson::Array entries;
    entries.reserve(bar_times.size());
    for (const auto& value : values[s]) {
      entries.push_back(value ? qjson::Value::from_f64(*value) : qjson::Value());
    }
    const std::string& name = header->names[asked[first_series + s]];
    if (!series.emplace(name, std::move(entries)).second) {
      return tl::unexpected("the header names the series " + name + " twice");
    }
  }
  out.series = qjson::Value(std::move(series));
  return out;
}

}  // namespace tilvar
