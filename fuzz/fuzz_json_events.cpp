// read_events against its definition, the streaming lexer alone, on arbitrary
// bytes: the same events in the same order (numbers by sub-kind and bits,
// strings byte for byte) and the same result, success or error text; read in
// full and again with the handler stopping at an event chosen by the input.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "qjson/json_events.h"
#include "qjson/json_events_reference.h"
#include "support.h"

namespace {

// Flattens the event stream into one byte string, so two readings can be compared with plain
// string equality. Each entry is a kind byte followed by eight bytes of payload; for strings and
// keys the payload is the length and the text follows, so neighbouring entries cannot run together
// and look alike.
class Recorder final : public qjson::EventHandler {
 public:
  explicit Recorder(std::size_t stop_at) : stop_at_(stop_at) {}

  bool on_null() override { return note('n', 0); }
  bool on_bool(bool b) override { return note(b ? 't' : 'f', 0); }
  bool on_unsigned(std::uint64_t u) override { return note('u', u); }
  bool on_negative(std::int64_t i) override {
    FUZZ_CHECK(i < 0);
    return note('i', static_cast<std::uint64_t>(i));
  }
  // Comparing bits keeps -0.0 apart from 0.0, which == would treat as equal.
  bool on_float(double d) override { return note('d', std::bit_cast<std::uint64_t>(d)); }
  bool on_string(std::string& s) override { return note('s', s); }
  bool on_start_object() override { return note('{', 0); }
  bool on_key(std::string& key) override { return note('k', key); }
  bool on_end_object() override { return note('}', 0); }
  bool on_start_array() override { return note('[', 0); }
  bool on_end_array() override { return note(']', 0); }
  std::string failure() const override { return "stopped at event " + std::to_string(count_); }

  std::string log;
  std::size_t count() const { return count_; }

 private:
  bool note(char kind, std::uint64_t bits) {
    log.push_back(kind);
    log.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    // The event is logged and counted before the comparison, so stop_at is 1-based and the
    // stopping event is in the log: with stop_at 3, events 1 and 2 return true and event 3 returns
    // false.
    return ++count_ != stop_at_;
  }
  bool note(char kind, const std::string& text) {
    // The inner result is dropped on purpose: the text must be logged even for the stopping event.
    // The last line repeats the comparison without counting twice.
    note(kind, static_cast<std::uint64_t>(text.size()));
    log += text;
    return count_ != stop_at_;
  }

  std::size_t stop_at_;
  std::size_t count_ = 0;
};

struct Reading {
  std::string log;
  bool ok = false;
  std::string error;
  std::size_t count = 0;
};

template <bool kReference>
Reading read(std::string_view text, std::size_t stop_at) {
  Recorder recorder(stop_at);
  const auto done = kReference ? qjson::read_events_reference(text, recorder)
                               : qjson::read_events(text, recorder);
  return {recorder.log, done.has_value(), done ? std::string() : done.error(), recorder.count()};
}

void expect_same(const Reading& fast, const Reading& reference) {
  FUZZ_CHECK(fast.ok == reference.ok);
  FUZZ_CHECK(fast.error == reference.error);
  FUZZ_CHECK(fast.count == reference.count);
  FUZZ_CHECK(fast.log == reference.log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tilvar_fuzz::as_text(data, size);
  constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
  const Reading reference = read<true>(text, kNever);
  expect_same(read<false>(text, kNever), reference);
  if (reference.count > 0) {
    // Gives a value from 1 to reference.count, so the stop is always reached: a digest of 12 with
    // 5 events gives 1 + 12 % 5 = 3. The guard above avoids a remainder by zero when the text
    // fails before its first event.
    const std::size_t stop_at = 1 + tilvar_fuzz::input_digest(text) % reference.count;
    expect_same(read<false>(text, stop_at), read<true>(text, stop_at));
  }
  return 0;
}
