// The JSON reader on arbitrary bytes. Every accepted text is UTF-8 nested at
// most kMaxDepth levels, and its value survives a write-read-write trip: the
// canonical text is one line, reads back to an equal value (number sub-kinds
// included) and is written again byte for byte, so content addresses are stable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "support.h"

namespace {

std::size_t nesting(const qjson::Value& value) {
  std::size_t deepest = 0;
  if (value.is_array()) {
    for (const qjson::Value& element : value.as_array()) {
      const std::size_t d = nesting(element);
      if (d > deepest) deepest = d;
    }
    return deepest + 1;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      FUZZ_CHECK(qjson::is_valid_utf8(key));
      const std::size_t d = nesting(member);
      if (d > deepest) deepest = d;
    }
    return deepest + 1;
  }
  if (value.is_string()) FUZZ_CHECK(qjson::is_valid_utf8(value.as_string()));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tilvar_fuzz::as_text(data, size);
  const auto first = qjson::read(text);
  if (!first) {
    FUZZ_CHECK(!first.error().empty());
    return 0;
  }
  FUZZ_CHECK(qjson::is_valid_utf8(text));
  FUZZ_CHECK(nesting(*first) <= qjson::kMaxDepth);

  const std::string written = qjson::canonical_json::write(*first);
  // No control byte survives: the text is always one line.
  for (const char c : written) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  const auto second = qjson::read(written);
  FUZZ_CHECK(second.has_value());
  FUZZ_CHECK(*second == *first);
  FUZZ_CHECK(qjson::canonical_json::write(*second) == written);
  return 0;
}
