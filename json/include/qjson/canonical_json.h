// Canonical JSON text: the one byte sequence a value is written as, printed and
// hashed. Compact, members in byte order of their keys, strings escaped only where
// JSON demands it (quote, backslash, control characters; \b \t \n \f \r by name,
// the rest as \u00xx in lower case), integers in plain decimal, and floats as the
// shortest round-trip digits laid out in fixed notation for decimal exponents
// -5..15 and exponent notation otherwise (1900.0, 0.00001, 1e+16, 1.5e-7).
// A float always shows a "." or an "e"; an integer never does.
//
//   std::string text;
//   canonical_json::append(value, text);
#pragma once

#include <string>

#include "qjson/value.h"

namespace qjson::canonical_json {

// Appends the canonical text of `value` to `out`. Cannot fail.
void append(const Value& value, std::string& out);

// The canonical text of `value` in a fresh string.
std::string write(const Value& value);

// The canonical text of one float (finite), e.g. "99.44" or "1e+16".
void append_float(double d, std::string& out);

}  // namespace qjson::canonical_json
