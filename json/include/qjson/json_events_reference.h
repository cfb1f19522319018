// The definition of read_events: the streaming lexer alone, without the fast
// path that parses the whole text at once. read_events must equal it on every
// text (the same events, bit for bit, and the same result); differential tests
// and the fuzz target hold the two side by side.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/json_events.h"

namespace qjson {

// read_events as the streaming lexer reads `text`, event by event.
[[nodiscard]] tl::expected<void, std::string> read_events_reference(std::string_view text,
                                                                    EventHandler& handler);

}  // namespace qjson
