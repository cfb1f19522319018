// The CSV bar reader on arbitrary text: one answer or one message, never a
// crash. What it accepts is one bar per row with finite values and a timestamp
// in the normal form that reads back to the row's time, and the bars written as
// JSON (either bar form's reader) and as CSV again read back equal.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qjson/canonical_json.h"
#include "support.h"
#include "tilvar_core/requests/bar_time.h"
#include "tilvar_core/requests/csv_bars.h"
#include "tilvarscript_cuda_engine/model.h"

namespace {

using tilvarscript_cuda_engine::Bar;

std::string bars_as_csv(const std::vector<Bar>& bars) {
  std::string text = "timestamp;open;high;low;close;volume\n";
  for (const Bar& bar : bars) {
    text += *bar.timestamp;
    for (double value : {bar.open, bar.high, bar.low, bar.close, bar.volume}) {
      char digits[64];
      text.push_back(';');
      text.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    }
    text.push_back('\n');
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tilvar_fuzz::as_text(data, size);
  const auto read = tilvar::bars_from_csv(text, {});
  if (!read) {
    FUZZ_CHECK(!read.error().empty());
    return 0;
  }
  FUZZ_CHECK(read->bars.size() == read->lines.size() && read->bars.size() == read->times.size());
  for (std::size_t i = 0; i < read->bars.size(); ++i) {
    const Bar& bar = read->bars[i];
    for (const double field : {bar.open, bar.high, bar.low, bar.close, bar.volume}) {
      FUZZ_CHECK(std::isfinite(field));
    }
    FUZZ_CHECK(bar.timestamp.has_value() && bar.timestamp->size() == 20);
    FUZZ_CHECK(tilvar::read_iso_time(*bar.timestamp) ==
               std::optional<std::int64_t>(read->times[i]));
    FUZZ_CHECK(tilvar::normal_bar_time(read->times[i]) == *bar.timestamp);
    FUZZ_CHECK(i == 0 || read->lines[i] > read->lines[i - 1]);
  }
  const auto from_json =
      tilvarscript_cuda_engine::bars_from_json(tilvar_fuzz::bars_as_objects(read->bars));
  FUZZ_CHECK(from_json.has_value() && *from_json == read->bars);
  const auto again = tilvar::bars_from_csv(bars_as_csv(read->bars), {});
  FUZZ_CHECK(again.has_value() && again->bars == read->bars);
  return 0;
}
