// Event-driven reading of JSON text under exactly the rules of qjson::read
// (reader.h): one value, JSON white space only, no byte-order mark, at most
// kMaxDepth levels of nesting, numbers sorted into the three sub-kinds (-0 and
// integers too large for their sub-kind as floats, floats beyond the double range
// rejected with "number out of range"). qjson::read builds its tree on it;
// readers of one fixed document shape (the engine's bar list) use it to see what
// a tree would hide, such as a repeated key.
//
//   class Counter final : public qjson::EventHandler { ... };
//   Counter counter;
//   auto done = qjson::read_events(text, counter);  // error text with its position
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "qjson/reader.h"  // kMaxDepth
#include "qjson/value.h"

namespace qjson {

// Receives the values of a document in text order. Each callback returns false to
// stop reading; read_events then fails with failure().
class EventHandler {
 public:
  virtual ~EventHandler() = default;

  virtual bool on_null() = 0;
  virtual bool on_bool(bool b) = 0;
  virtual bool on_unsigned(std::uint64_t u) = 0;
  // Always below zero.
  virtual bool on_negative(std::int64_t i) = 0;
  // Always finite.
  virtual bool on_float(double d) = 0;
  // The string may be moved from.
  virtual bool on_string(std::string& s) = 0;
  virtual bool on_start_object() = 0;
  // The key may be moved from.
  virtual bool on_key(std::string& key) = 0;
  virtual bool on_end_object() = 0;
  virtual bool on_start_array() = 0;
  virtual bool on_end_array() = 0;

  // Why the handler stopped; asked only after a callback returned false.
  virtual std::string failure() const = 0;
};

// Reads `text`, feeding `handler`. Fails with the description of the first fault
// and its position (line and column, or byte offset), or with the handler's
// failure(). Never throws.
[[nodiscard]] tl::expected<void, std::string> read_events(std::string_view text,
                                                          EventHandler& handler);

// Feeds `value` to `handler` as read_events feeds the canonical text of that
// value (canonical_json.h): members in key order, each number in its sub-kind.
// Fails with the handler's failure(). A reader of events thereby reads an
// already-parsed tree under the rules it applies to text, without writing and
// parsing it again.
[[nodiscard]] tl::expected<void, std::string> replay_events(const Value& value,
                                                            EventHandler& handler);

}  // namespace qjson
