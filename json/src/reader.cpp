#include "qjson/reader.h"

#include <utility>
#include <vector>

#include "qjson/json_events.h"

namespace qjson {
namespace {

// Builds the tree: open containers on a stack, each object with the key of the
// member being read. A repeated key replaces the earlier member.
class TreeBuilder final : public EventHandler {
 public:
  bool on_null() override { return add(Value()); }
  bool on_bool(bool b) override { return add(Value(b)); }
  bool on_unsigned(std::uint64_t u) override { return add(Value::unsigned_integer(u)); }
  bool on_negative(std::int64_t i) override { return add(Value::signed_integer(i)); }
  bool on_float(double d) override { return add(Value::from_f64(d)); }
  bool on_string(std::string& s) override { return add(Value(std::move(s))); }
  bool on_start_object() override {
    open_.emplace_back(Object{});
    keys_.emplace_back();
    return true;
  }
  bool on_key(std::string& key) override {
    keys_.back() = std::move(key);
    return true;
  }
  bool on_end_object() override { return close(); }
  bool on_start_array() override {
    open_.emplace_back(Array{});
    keys_.emplace_back();
    return true;
  }
  bool on_end_array() override { return close(); }
  std::string failure() const override { return "invalid JSON"; }

  Value take_root() { return std::move(root_); }

 private:
  bool add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().is_array()) {
      open_.back().as_array().push_back(std::move(value));
    } else {
      open_.back().as_object().insert_or_assign(std::move(keys_.back()), std::move(value));
    }
    return true;
  }
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return add(std::move(done));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;
  Value root_;
};

// The length of the sequence a lead byte starts (0: never a lead) and the range
// of the byte after it; that range is what rules out overlong forms, surrogates
// and code points above U+10FFFF.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_min;
  unsigned char second_max;
};

Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

tl::expected<Value, std::string> read(std::string_view text) {
  TreeBuilder builder;
  auto done = read_events(text, builder);
  if (!done) return tl::unexpected(std::move(done.error()));
  return builder.take_root();
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Lead lead = utf8_lead(static_cast<unsigned char>(bytes[i]));
    if (lead.length == 0 || bytes.size() - i < lead.length) return false;
    for (std::size_t k = 1; k < lead.length; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      unsigned char low = k == 1 ? lead.second_min : 0x80;
      unsigned char high = k == 1 ? lead.second_max : 0xBF;
      if (c < low || c > high) return false;
    }
    i += lead.length;
  }
  return true;
}

}  // namespace qjson
