#include "tilvar_core/requests/bars_file.h"

#include <utility>

#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/requests/bar_checks.h"
#include "tilvar_core/requests/csv_bars.h"
#include "tilvar_core/requests/csv_table.h"

namespace tilvar {

namespace {

// The checks a file's bars pass where the file's own rows can be named. Faults
// that are allowed become warnings later, where the command reads its input.
tl::expected<void, std::string> checked_at_reading(
    std::span<const tilvarscript_cuda_engine::Bar> bars, std::span<const std::int64_t> times,
    const BarPlace& place, const BarsFileOptions& options) {
  auto checked = check_bars(bars, times, place, {.odd_bars_allowed = options.allow_odd_bars});
  if (!checked) return tl::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace

bool reads_as_json(std::string_view text, InputFormat format) {
  if (format != InputFormat::Detect) return format == InputFormat::Json;
  text = without_byte_order_mark(text);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '[' || text[first] == '{');
}

tl::expected<qjson::Value, std::string> bars_from_file_text(std::string file_text,
                                                            const std::string& path,
                                                            const BarsFileOptions& options) {
  std::string* text = &file_text;
  if (reads_as_json(*text, options.format)) {
    auto document = parse_document(without_byte_order_mark(*text), path);
    if (!document) return tl::unexpected(std::move(document.error()));
    if (!document->is_array()) return tl::unexpected(path + ": bars must be a list of bars");
    auto bars = bars_with_places(*document);
    if (!bars) return tl::unexpected(path + ": " + bars.error());
    if (auto checked = checked_at_reading(*bars, iso_times(*bars), json_bar_place, options);
        !checked) {
      return tl::unexpected(path + ": " + checked.error());
    }
    return document;
  }
  auto read = bars_from_csv(*text, options);
  if (!read) return tl::unexpected(path + ": " + read.error());
  const auto& lines = read->lines;
  const BarPlace on_line = [&lines](std::size_t index, std::string_view column) {
    std::string place = "line " + std::to_string(lines[index]);
    if (!column.empty())
      place += ", column " + std::string(column == "timestamp" ? "time" : column);
    return place;
  };
  if (auto checked = checked_at_reading(read->bars, read->times, on_line, options); !checked) {
    return tl::unexpected(path + ": " + checked.error());
  }
  text->clear();
  text->shrink_to_fit();
  // Each bar in the array form, the smaller of the two in memory.
  qjson::Array bars;
  bars.reserve(read->bars.size());
  for (auto& bar : read->bars) {
    qjson::Array fields;
    fields.reserve(6);
    fields.emplace_back(std::move(*bar.timestamp));
    for (double value : {bar.open, bar.high, bar.low, bar.close, bar.volume}) {
      fields.push_back(qjson::Value::from_f64(value));
    }
    bars.emplace_back(std::move(fields));
  }
  read->bars.clear();
  read->bars.shrink_to_fit();
  return qjson::Value(std::move(bars));
}

}  // namespace tilvar
