// The fast path of read_events: the whole text parsed at once into a tree by a
// vectorised parser, then the tree walked to feed a handler the events the
// streaming lexer would feed it.
#pragma once

#include <string_view>

#include "qjson/json_events.h"

namespace qjson::detail {

enum class TreeWalk {
  // The text was refused, or holds a number whose event the tree cannot tell
  // for certain; the handler has seen nothing.
  Declined,
  Done,
  // A callback returned false; its failure() says why.
  HandlerStopped,
  // An opening bracket reached nesting kMaxDepth + 1; the events before it were fed.
  TooDeep,
};

// Feeds `handler` the events of `text`, or declines before feeding any. Takes a
// text that has already passed read_events' byte-order mark and NUL checks.
// Throws std::bad_alloc when memory runs out during the walk.
[[nodiscard]] TreeWalk read_events_from_tree(std::string_view text, EventHandler& handler);

}  // namespace qjson::detail
