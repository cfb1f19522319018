#include "tilvar_core/requests/bars_file_options.h"

namespace tilvar {

namespace {

tl::expected<InputFormat, std::string> format_of(std::string_view name,
                                                 const std::optional<std::string>& text) {
  if (!text) return InputFormat::Detect;
  if (*text == "csv") return InputFormat::Csv;
  if (*text == "json") return InputFormat::Json;
  return tl::unexpected(std::string(name) + " needs csv or json, got " + *text);
}

}  // namespace

tl::expected<BarsFileOptions, std::string> read_bars_file_options(
    const BarsFileOptionTexts& texts) {
  BarsFileOptions options;
  auto format = format_of("--bars-format", texts.format);
  if (!format) return tl::unexpected(std::move(format.error()));
  options.format = *format;
  auto external = format_of("--external-format", texts.external_format);
  if (!external) return tl::unexpected(std::move(external.error()));
  options.external_format = *external;
  if (texts.price_column) {
    if (texts.price_column->empty()) {
      return tl::unexpected(std::string("--price-column needs a column name"));
    }
    options.price_column = *texts.price_column;
  }
  if (texts.time_unit) {
    if (*texts.time_unit == "s") {
      options.time_unit = EpochUnit::Seconds;
    } else if (*texts.time_unit == "ms") {
      options.time_unit = EpochUnit::Milliseconds;
    } else {
      return tl::unexpected("--time-unit needs s or ms, got " + *texts.time_unit);
    }
  }
  return options;
}

}  // namespace tilvar
