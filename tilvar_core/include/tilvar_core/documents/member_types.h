// The kinds of member the tool's documents hold, with one meaning for every
// reader. A count is an unsigned integer. A real is a float, since every
// writer writes its reals as floats (800.0, never 800), or null where the
// figure was not finite; a reader takes null as NaN. A document whose real is
// written another way was not written by the tool and is refused.
//
//   auto score = real_or_null(best->find("holdoutQualityScore"));  // NaN for null
#pragma once

#include <limits>
#include <optional>

#include "qjson/value.h"

namespace tilvar {

inline bool is_real_or_null(const qjson::Value& value) {
  return value.kind() == qjson::Kind::Float || value.is_null();
}

// The real `value` holds (NaN for null), or nothing when it is absent or no real.
inline std::optional<double> real_or_null(const qjson::Value* value) {
  if (value == nullptr || !is_real_or_null(*value)) return std::nullopt;
  if (value->is_null()) return std::numeric_limits<double>::quiet_NaN();
  return value->as_float();
}

}  // namespace tilvar
