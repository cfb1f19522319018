#include "qjson/reader.h"

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "qjson/json_events.h"
#include "qjson/utf8.h"

namespace qjson {
namespace {

// The first pass: the element count of every array, in the order the arrays
// open, so that the tree gives each array exactly the room it needs (growing
// arrays would hold up to three times their final size while they are read).
// A plain scan that steps over strings and counts the commas at each array's
// own level; the lexer checks the text afterwards, and on text it refuses the
// counts are only reservations that never exceed one value per byte.
std::vector<std::uint32_t> array_sizes(std::string_view text) {
  struct Open {
    std::size_t array;  // index into sizes, or kObject
    bool empty;
  };
  constexpr std::size_t kObject = static_cast<std::size_t>(-1);
  std::vector<std::uint32_t> sizes;
  std::vector<Open> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (!open.empty() && open.back().empty && c != ']') {
      open.back().empty = false;
      if (open.back().array != kObject) sizes[open.back().array] = 1;
    }
    switch (c) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
        open.push_back(Open{sizes.size(), true});
        sizes.push_back(0);
        break;
      case '{':
        open.push_back(Open{kObject, true});
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        if (!open.empty() && open.back().array != kObject &&
            sizes[open.back().array] != UINT32_MAX) {
          ++sizes[open.back().array];
        }
        break;
      default:
        break;
    }
  }
  return sizes;
}

// Builds the tree: open containers on a stack, each object with the key of the
// member being read. A repeated key replaces the earlier member, or stops the
// reading when the options say so.
class TreeBuilder final : public EventHandler {
 public:
  TreeBuilder(std::string_view text, std::vector<std::uint32_t> array_sizes, ReadOptions options)
      : text_(text), array_sizes_(std::move(array_sizes)), options_(options) {}

  bool on_null() override { return add(Value()); }
  bool on_bool(bool b) override { return add(Value(b)); }
  bool on_unsigned(std::uint64_t u) override { return add(Value::unsigned_integer(u)); }
  bool on_negative(std::int64_t i) override { return add(Value::signed_integer(i)); }
  bool on_float(double d) override { return add(Value::from_f64(d)); }
  bool on_string(std::string& s) override { return add(Value(std::move(s))); }
  bool on_start_object() override {
    open_.emplace_back(Object{});
    slots_.emplace_back();
    return true;
  }
  // The member's place is taken when its key arrives, with one lookup: a key
  // above every key so far (canonical text gives them in order) goes at the
  // end directly. A repeated key finds its earlier member, which the later
  // value replaces, unless repeats are refused.
  bool on_key(std::string& key) override {
    const std::size_t ordinal = keys_seen_++;
    Object& object = open_.back().as_object();
    Object::iterator slot;
    bool fresh = true;
    if (object.empty() || object.rbegin()->first < key) {
      slot = object.emplace_hint(object.end(), std::move(key), Value());
    } else {
      std::tie(slot, fresh) = object.try_emplace(std::move(key));
    }
    if (!fresh && options_.duplicate_keys == DuplicateKeys::Reject) {
      failure_ = "duplicate key at " + pointer_to(slot->first) + ", byte " +
                 std::to_string(key_offset(ordinal));
      return false;
    }
    slots_.back() = slot;
    return true;
  }
  bool on_end_object() override { return close(); }
  bool on_start_array() override {
    Value array = Array{};
    const std::size_t index = next_array_++;
    if (index < array_sizes_.size() && array_sizes_[index] > 0) {
      array.as_array().reserve(array_sizes_[index]);
    }
    open_.push_back(std::move(array));
    slots_.emplace_back();
    return true;
  }
  bool on_end_array() override { return close(); }
  std::string failure() const override { return failure_; }

  Value take_root() { return std::move(root_); }

 private:
  bool add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (open_.back().is_array()) {
      open_.back().as_array().push_back(std::move(value));
    } else {
      slots_.back()->second = std::move(value);
    }
    return true;
  }
  bool close() {
    Value done = std::move(open_.back());
    open_.pop_back();
    slots_.pop_back();
    return add(std::move(done));
  }

  // The JSON Pointer of member `key` of the innermost open object.
  std::string pointer_to(std::string_view key) const {
    std::string pointer;
    for (std::size_t level = 0; level + 1 < open_.size(); ++level) {
      pointer.push_back('/');
      if (open_[level].is_array()) {
        pointer += std::to_string(open_[level].as_array().size());
      } else {
        pointer += pointer_token(slots_[level]->first);
      }
    }
    pointer.push_back('/');
    pointer += pointer_token(key);
    return pointer;
  }

  // The offset of the opening quote of the key with this ordinal (0 for the
  // first key of the document). Asked only on the way out of a read, over text
  // the lexer has accepted up to that key, so a scan that steps over strings and
  // follows the brackets finds it: a key is the string that opens a member, at
  // the start of an object or after a comma inside one. The key itself may be
  // the last text the lexer took, with no colon read after it yet.
  std::size_t key_offset(std::size_t ordinal) const {
    std::vector<bool> in_object;  // per open container
    bool expect_key = false;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        const std::size_t start = i;
        for (++i; i < text_.size() && text_[i] != '"'; ++i) {
          if (text_[i] == '\\') ++i;
        }
        if (expect_key && seen++ == ordinal) return start;
        expect_key = false;
      } else if (c == '{' || c == '[') {
        in_object.push_back(c == '{');
        expect_key = c == '{';
      } else if (c == '}' || c == ']') {
        if (!in_object.empty()) in_object.pop_back();
        expect_key = false;
      } else if (c == ',') {
        expect_key = !in_object.empty() && in_object.back();
      }
    }
    return text_.size();
  }

  std::string_view text_;
  std::vector<std::uint32_t> array_sizes_;
  ReadOptions options_;
  std::size_t next_array_ = 0;
  std::size_t keys_seen_ = 0;
  std::vector<Value> open_;
  std::vector<Object::iterator> slots_;  // per open container; objects only
  Value root_;
  std::string failure_ = "invalid JSON";
};

}  // namespace

tl::expected<Value, std::string> read(std::string_view text, ReadOptions options) {
  TreeBuilder builder(text, array_sizes(text), options);
  auto done = read_events(text, builder);
  if (!done) return tl::unexpected(std::move(done.error()));
  return builder.take_root();
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    // Runs of ASCII, most of any document, are passed over without decoding.
    std::size_t ascii = 0;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    bytes.remove_prefix(ascii);
    if (bytes.empty()) break;
    const std::size_t length = utf8::sequence_length(bytes);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

}  // namespace qjson
