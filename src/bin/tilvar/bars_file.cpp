#include "bars_file.h"

#include <utility>

#include "csv_bars.h"
#include "csv_table.h"
#include "streams.h"

namespace tilvar_cli {

bool reads_as_json(std::string_view text, InputFormat format) {
  if (format != InputFormat::Detect) return format == InputFormat::Json;
  text = without_byte_order_mark(text);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '[' || text[first] == '{');
}

tl::expected<qjson::Value, std::string> read_bars_file(const std::string& path,
                                                       const BarsFileOptions& options) {
  auto text = read_file_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (reads_as_json(*text, options.format)) {
    auto document = parse_document(without_byte_order_mark(*text), path);
    if (!document) return tl::unexpected(std::move(document.error()));
    if (!document->is_array()) return tl::unexpected(path + ": bars must be a list of bars");
    return document;
  }
  auto read = bars_from_csv(*text, options);
  if (!read) return tl::unexpected(path + ": " + read.error());
  text->clear();
  text->shrink_to_fit();
  qjson::Array bars;
  bars.reserve(read->bars.size());
  for (auto& bar : read->bars) {
    qjson::Object object;
    object.emplace("timestamp", std::move(*bar.timestamp));
    object.emplace("open", qjson::Value::from_f64(bar.open));
    object.emplace("high", qjson::Value::from_f64(bar.high));
    object.emplace("low", qjson::Value::from_f64(bar.low));
    object.emplace("close", qjson::Value::from_f64(bar.close));
    object.emplace("volume", qjson::Value::from_f64(bar.volume));
    bars.emplace_back(std::move(object));
  }
  return qjson::Value(std::move(bars));
}

}  // namespace tilvar_cli
