// Bars from JSON: one pass over the reader's events. The event stream, not a
// tree, is what shows a repeated member, so the bar list is read straight from it.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "qjson/canonical_json.h"
#include "qjson/json_events.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine {
namespace {

// Sizes the name table, seen_ and the target table in assign(), and is the exact length of an
// array bar. The error texts spell out the 6 by hand, so a change here has to reach them too,
// along with the order of the tables.
constexpr std::size_t kFieldCount = 6;
// Field order of Bar, which is also the order of the array form and the order in
// which missing members are reported.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"timestamp", "open",  "high",
                                                                   "low",       "close", "volume"};
constexpr std::size_t kTimestamp = 0;
// One past the last field index, so it can't clash with a field. It is no valid index into seen_
// or kFieldNames and must be tested for before indexing.
constexpr std::size_t kIgnored = kFieldCount;

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected struct Bar with 6 elements";
}
constexpr std::string_view kTrailingElements =
    "trailing elements, expected struct Bar with 6 elements";
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
constexpr std::string_view kExpectedList = "a sequence of bars";
constexpr std::string_view kExpectedBar = "struct Bar";
constexpr std::string_view kExpectedTimestamp = "a string or null";
constexpr std::string_view kExpectedNumber = "f64";

// One value (or the opening of a container) as the reader delivered it.
struct Arrival {
  enum class Kind : std::uint8_t {
    Null,
    Boolean,
    Unsigned,
    Negative,
    Float,
    String,
    Object,
    Array
  };
  // Tells which of the members below holds the value; the others keep their defaults. A String
  // arrival must come with text set, because description() and assign() dereference it.
  Kind kind;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0.0;
  std::string* text = nullptr;  // Kind::String: the string's bytes

  bool is_number() const {
    return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float;
  }
  // Integers are widened to the nearest double.
  double number() const {
    // Above 2^53 the conversion can round: 9007199254740993 becomes 9007199254740992.
    if (kind == Kind::Unsigned) return static_cast<double>(unsigned_value);
    if (kind == Kind::Negative) return static_cast<double>(negative_value);
    return float_value;
  }
  // What was found, for a type error.
  std::string description() const {
    switch (kind) {
      case Kind::Null:
        return "null";
      case Kind::Boolean:
        return boolean ? "boolean `true`" : "boolean `false`";
      case Kind::Unsigned:
        return "integer `" + std::to_string(unsigned_value) + "`";
      case Kind::Negative:
        return "integer `" + std::to_string(negative_value) + "`";
      case Kind::Float: {
        std::string out = "floating point `";
        qjson::canonical_json::append_float(float_value, out);
        return out + "`";
      }
      case Kind::String:
        return "string \"" + *text + "\"";
      case Kind::Object:
        return "map";
      case Kind::Array:
        return "sequence";
    }
    return "value";
  }
};

// A state machine over the reader's events. Scalars and container openings go through arrive(),
// which routes them by in_list_, form_ and pending_; a container's end completes the bar or the
// list. Handlers return false after storing a message in error_. in_list_ is not reset and
// take_bars() empties the result, so a reader serves a single pass.
class BarListReader final : public qjson::EventHandler {
 public:
  bool on_null() override { return arrive({.kind = Arrival::Kind::Null}); }
  bool on_bool(bool b) override { return arrive({.kind = Arrival::Kind::Boolean, .boolean = b}); }
  bool on_unsigned(std::uint64_t u) override {
    return arrive({.kind = Arrival::Kind::Unsigned, .unsigned_value = u});
  }
  bool on_negative(std::int64_t i) override {
    return arrive({.kind = Arrival::Kind::Negative, .negative_value = i});
  }
  bool on_float(double d) override {
    return arrive({.kind = Arrival::Kind::Float, .float_value = d});
  }
  bool on_string(std::string& s) override {
    return arrive({.kind = Arrival::Kind::String, .text = &s});
  }
  bool on_start_object() override {
    // Inside an ignored member arrive() drops values without counting, so a nested opening must
    // raise the depth here to match its end event. For an unknown member holding [[1], 2] the
    // depth goes 1, 2, 1, 0.
    if (skipping()) return enter_skipped();
    return arrive({.kind = Arrival::Kind::Object});
  }
  bool on_start_array() override {
    if (skipping()) return enter_skipped();
    return arrive({.kind = Arrival::Kind::Array});
  }
  bool on_key(std::string& key) override {
    // Keys nested in an ignored member are passed over, so an inner "open" neither fills the bar
    // nor counts as a duplicate.
    if (skipping()) return true;
    pending_ = kIgnored;
    for (std::size_t field = 0; field < kFieldCount; ++field) {
      if (key != kFieldNames[field]) continue;
      // seen_ is set when the member's value arrives, so a second "open" in the same object fails
      // at its key. Unknown names have no entry and may repeat.
      if (seen_[field]) return fail(duplicate_field(key));
      pending_ = field;
    }
    return true;
  }
  bool on_end_object() override {
    if (skipping()) return leave_skipped();
    // Starts after the timestamp, which may be absent. The first gap in field order is reported:
    // an object with just "close" fails on `open`.
    for (std::size_t field = kTimestamp + 1; field < kFieldCount; ++field) {
      if (!seen_[field]) return fail(missing_field(kFieldNames[field]));
    }
    return finish_bar();
  }
  bool on_end_array() override {
    if (skipping()) return leave_skipped();
    // finish_bar() sets form_ back to None, so an array end seen in that state can't belong to a
    // bar.
    if (form_ == Form::None) return true;  // the end of the list itself
    // Catches short arrays; a seventh element is already refused in arrive().
    if (elements_ < kFieldCount) return fail(invalid_length(elements_));
    return finish_bar();
  }
  std::string failure() const override { return error_; }

  std::vector<Bar> take_bars() { return std::move(bars_); }

 private:
  enum class Form : std::uint8_t { None, Object, Array };

  bool skipping() const { return skip_depth_ > 0; }
  bool enter_skipped() {
    ++skip_depth_;
    return true;
  }
  bool leave_skipped() {
    --skip_depth_;
    return true;
  }

  // Routes a value (or the opening of a container) to where it belongs: the list
  // itself, a new bar, a member or element of the current bar, or an ignored
  // member.
  bool arrive(Arrival value) {
    if (skipping()) return true;
    if (!in_list_) {
      if (value.kind != Arrival::Kind::Array) {
        return fail(invalid_type(value.description(), kExpectedList));
      }
      in_list_ = true;
      return true;
    }
    switch (form_) {
      case Form::None:
        return start_bar(value);
      case Form::Object:
        // Must come before seen_ is indexed, as kIgnored lies outside the array. An ignored scalar
        // needs no further step, while a container starts the skipping that lasts until its
        // matching end.
        if (pending_ == kIgnored) {
          if (value.kind == Arrival::Kind::Object || value.kind == Arrival::Kind::Array) {
            return enter_skipped();
          }
          return true;
        }
        seen_[pending_] = true;
        return assign(pending_, value);
      case Form::Array: {
        if (elements_ == kFieldCount) return fail(std::string(kTrailingElements));
        std::size_t field = elements_++;
        seen_[field] = true;
        // A container as an element is not skipped but fails in assign() with a type error, so an
        // array end seen in this form closes the bar itself.
        return assign(field, value);
      }
    }
    return true;
  }

  bool start_bar(Arrival& value) {
    if (value.kind == Arrival::Kind::Object) {
      form_ = Form::Object;
    } else if (value.kind == Arrival::Kind::Array) {
      form_ = Form::Array;
    } else {
      return fail(invalid_type(value.description(), kExpectedBar));
    }
    // finish_bar() moved the previous bar out, so current_ needs a fresh value; this also leaves
    // the timestamp empty if none arrives.
    current_ = Bar{};
    seen_ = {};
    elements_ = 0;
    pending_ = kIgnored;
    return true;
  }

  bool assign(std::size_t field, Arrival& value) {
    if (field == kTimestamp) {
      if (value.kind == Arrival::Kind::Null) {
        current_.timestamp.reset();
      } else if (value.kind == Arrival::Kind::String) {
        // Takes over the reader's string instead of copying it, leaving the source moved from.
        current_.timestamp = std::move(*value.text);
      } else {
        return fail(invalid_type(value.description(), kExpectedTimestamp));
      }
      return true;
    }
    if (!value.is_number()) {
      return fail(invalid_type(value.description(), kExpectedNumber));
    }
    // Indexed by field number in kFieldNames order. The null entry is never dereferenced, because
    // the timestamp branch above has returned by then.
    double* const targets[kFieldCount] = {nullptr,       &current_.open,  &current_.high,
                                          &current_.low, &current_.close, &current_.volume};
    *targets[field] = value.number();
    return true;
  }

  bool finish_bar() {
    bars_.push_back(std::move(current_));
    form_ = Form::None;
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::vector<Bar> bars_;
  bool in_list_ = false;
  Form form_ = Form::None;
  Bar current_;
  std::array<bool, kFieldCount> seen_{};
  std::size_t elements_ = 0;        // array form: elements read so far
  std::size_t pending_ = kIgnored;  // object form: the field the next value fills
  std::size_t skip_depth_ = 0;      // open containers inside an ignored member
  std::string error_;
};

}  // namespace

tl::expected<std::vector<Bar>, std::string> bars_from_json(std::string_view text) {
  BarListReader reader;
  auto done = qjson::read_events(text, reader);
  // Bars completed before the failure are dropped with the reader, so the caller gets the full
  // list or a message. An empty JSON array gives an empty list.
  if (!done) return tl::unexpected(std::move(done.error()));
  return reader.take_bars();
}

tl::expected<std::vector<Bar>, std::string> bars_from_value(const qjson::Value& value) {
  BarListReader reader;
  // Feeds the same handler as the text path, so both apply the same rules and messages to the
  // events.
  auto done = qjson::replay_events(value, reader);
  if (!done) return tl::unexpected(std::move(done.error()));
  return reader.take_bars();
}

}  // namespace tilvarscript_cuda_engine
