#include "tilvar_core/requests/csv_bars.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "tilvar_core/requests/csv_table.h"
#include "tilvar_core/requests/row_faults.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The column of `header` named `name` in any case; several is a fault.
tl::expected<std::optional<std::size_t>, std::string> find_column(const CsvHeader& header,
                                                                  std::string_view name) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < header.names.size(); ++i) {
    if (lower(header.names[i]) != name) continue;
    if (found) {
      return tl::unexpected("the header names the column " + std::string(name) +
                            " twice (columns " + std::to_string(*found + 1) + " and " +
                            std::to_string(i + 1) + ")");
    }
    found = i;
  }
  return found;
}

std::string missing_column(std::string_view what, const CsvHeader& header) {
  return "has no " + std::string(what) + " column; its header (line " +
         std::to_string(header.line) + ") is: " + header.text;
}

// "text", as the messages show a value.
std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out.push_back('"');
  return out;
}

}  // namespace

tl::expected<double, std::string> csv_number(const char* field) {
  std::string_view text(field);
  if (text.empty()) return tl::unexpected(std::string("is empty, a number is needed"));
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double value = 0.0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    return tl::unexpected(in_quotes(text) + " is not a finite number");
  }
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return tl::unexpected(in_quotes(text) + " is not a number");
  }
  if (!std::isfinite(value)) {
    return tl::unexpected(in_quotes(text) + " is not a finite number");
  }
  return value;
}

tl::expected<CsvTimeColumns, std::string> csv_time_columns(const CsvHeader& header) {
  CsvTimeColumns out;
  // A column holding the whole time first, then a date with an optional clock
  // time beside it, then a time alone.
  std::optional<std::size_t> time;
  for (std::string_view name : {"datetime", "timestamp", "date"}) {
    auto found = find_column(header, name);
    if (!found) return tl::unexpected(std::move(found.error()));
    time = *found;
    if (time) break;
  }
  auto clock = find_column(header, "time");
  if (!clock) return tl::unexpected(std::move(clock.error()));
  if (!time) {
    time = *clock;
  } else if (*clock && lower(header.names[*time]) == "date") {
    out.clock = *clock;  // a whole time beside a time column: the whole one counts
  }
  if (!time) return tl::unexpected(missing_column("date or time", header));
  out.time = *time;
  out.name = header.names[out.time];
  if (out.clock) out.name += " and " + header.names[*out.clock];
  return out;
}

std::string_view csv_time_text(const CsvTimeColumns& columns, const char* time, const char* clock,
                               std::string& joined) {
  if (!columns.clock) return time;
  joined.assign(time);
  joined.push_back('T');
  joined.append(clock);
  return joined;
}

namespace {

// The columns a row is read from, in the order the fields arrive.
enum Field : std::size_t {
  kTime,
  kClockTime,
  kOpen,
  kHigh,
  kLow,
  kClose,
  kVolume,
  kPrice,
  kFields
};

}  // namespace

tl::expected<CsvBars, std::string> bars_from_csv(std::string_view text,
                                                 const BarsFileOptions& options) {
  auto header = read_csv_header(text);
  if (!header) return tl::unexpected(std::move(header.error()));
  std::array<std::optional<std::size_t>, kFields> column{};
  auto take = [&](Field field, std::string_view name) -> tl::expected<void, std::string> {
    auto found = find_column(*header, name);
    if (!found) return tl::unexpected(std::move(found.error()));
    column[field] = *found;
    return {};
  };
  auto time_columns = csv_time_columns(*header);
  if (!time_columns) return tl::unexpected(std::move(time_columns.error()));
  column[kTime] = time_columns->time;
  column[kClockTime] = time_columns->clock;
  constexpr std::array<std::pair<Field, std::string_view>, 5> kPrices = {
      {{kOpen, "open"}, {kHigh, "high"}, {kLow, "low"}, {kClose, "close"}, {kVolume, "volume"}}};
  for (const auto& [field, name] : kPrices) {
    if (auto found = take(field, name); !found) return tl::unexpected(std::move(found.error()));
    if (!column[field] && field != kVolume) return tl::unexpected(missing_column(name, *header));
  }
  if (!options.price_column.empty()) {
    if (auto found = take(kPrice, lower(options.price_column)); !found) {
      return tl::unexpected(std::move(found.error()));
    }
    if (!column[kPrice]) {
      return tl::unexpected(
          missing_column(in_quotes(options.price_column) + " (--price-column)", *header));
    }
  }
  // The fields asked for, each once: a price column may be the close itself.
  std::vector<std::size_t> asked;
  std::array<std::size_t, kFields> slot{};
  for (std::size_t field = 0; field < kFields; ++field) {
    if (!column[field]) continue;
    std::size_t at = asked.size();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i] == *column[field]) at = i;
    }
    if (at == asked.size()) asked.push_back(*column[field]);
    slot[field] = at;
  }
  auto name_of = [&](Field field) { return header->names[*column[field]]; };
  const std::string& time_name = time_columns->name;

  CsvBars out;
  RowFaults faults;
  std::string joined;
  const auto read = read_csv_rows(
      text, *header, asked, [&](std::uint64_t line, std::span<const char* const> fields) {
        const std::string at = "line " + std::to_string(line) + ", column ";
        tce::Bar bar;
        bool whole = true;
        const std::string_view time_text =
            csv_time_text(*time_columns, fields[slot[kTime]],
                          column[kClockTime] ? fields[slot[kClockTime]] : nullptr, joined);
        auto time = read_bar_time(time_text, options.time_unit);
        if (!time) {
          faults.add(at + time_name, in_quotes(time_text) + " " + time.error());
          whole = false;
        }
        double* const targets[kFields] = {nullptr,  nullptr,    &bar.open,   &bar.high,
                                          &bar.low, &bar.close, &bar.volume, nullptr};
        double price = 0.0;
        for (std::size_t field = kOpen; field < kFields; ++field) {
          if (!column[field]) continue;
          auto value = csv_number(fields[slot[field]]);
          if (!value) {
            faults.add(at + name_of(static_cast<Field>(field)), value.error());
            whole = false;
            continue;
          }
          *(field == kPrice ? &price : targets[field]) = *value;
        }
        if (!whole) return true;
        if (column[kPrice]) {
          // Adjusted prices are the row's prices scaled by one factor.
          if (!(bar.close > 0.0)) {
            faults.add(at + name_of(kClose),
                       "the close must be above 0 to scale the row to " + name_of(kPrice));
            return true;
          }
          const double factor = price / bar.close;
          bar.open *= factor;
          bar.high *= factor;
          bar.low *= factor;
          bar.close = price;
        }
        bar.timestamp = normal_bar_time(*time);
        out.bars.push_back(std::move(bar));
        out.lines.push_back(line);
        out.times.push_back(*time);
        return true;
      });
  if (!read) return tl::unexpected(std::move(read.error()));
  if (!faults.empty()) return tl::unexpected(faults.message());
  return out;
}

}  // namespace tilvar
