// Human-readable JSON for the committed fixtures: two-space indentation, members
// in canonical key order, scalars in their canonical text. Content addresses never
// depend on this layout; they are taken over the canonical text.
#pragma once

#include <string>

#include "qjson/value.h"

namespace fixtures {

// The text of `value` followed by a line feed.
std::string pretty_json(const qjson::Value& value);

}  // namespace fixtures
