// The bar reader on arbitrary text. A text it accepts is JSON holding one array
// element per bar, every price and volume is finite, and the bars written back
// (as objects and as six-element arrays) read back equal. Any JSON document,
// read as a parsed tree, gives what its canonical text gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "support.h"
#include "tilvarscript_cuda_engine/model.h"

namespace {

using tilvarscript_cuda_engine::Bar;

std::string bars_as_arrays(const std::vector<Bar>& bars) {
  qjson::Array out;
  for (const Bar& bar : bars) {
    out.push_back(qjson::Array{tilvar_fuzz::timestamp_value(bar), qjson::Value::from_f64(bar.open),
                               qjson::Value::from_f64(bar.high), qjson::Value::from_f64(bar.low),
                               qjson::Value::from_f64(bar.close),
                               qjson::Value::from_f64(bar.volume)});
  }
  return qjson::canonical_json::write(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tilvar_fuzz::as_text(data, size);
  const auto document = qjson::read(text);
  // A parsed document reads as its canonical text does.
  if (document) {
    FUZZ_CHECK(tilvarscript_cuda_engine::bars_from_value(*document) ==
               tilvarscript_cuda_engine::bars_from_json(qjson::canonical_json::write(*document)));
  }
  const auto bars = tilvarscript_cuda_engine::bars_from_json(text);
  if (!bars) {
    FUZZ_CHECK(!bars.error().empty());
    return 0;
  }
  FUZZ_CHECK(document.has_value());
  FUZZ_CHECK(document->is_array());
  FUZZ_CHECK(document->as_array().size() == bars->size());
  for (const Bar& bar : *bars) {
    for (const double field : {bar.open, bar.high, bar.low, bar.close, bar.volume}) {
      FUZZ_CHECK(std::isfinite(field));
    }
  }
  for (const std::string& written : {tilvar_fuzz::bars_as_objects(*bars), bars_as_arrays(*bars)}) {
    const auto again = tilvarscript_cuda_engine::bars_from_json(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *bars);
  }
  return 0;
}
