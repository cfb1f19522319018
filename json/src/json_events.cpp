#include "qjson/json_events.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "qjson/json_events_reference.h"
#include "qjson/utf8.h"
#include "tree_events.h"

namespace qjson {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The reader's own descriptions; the lexer's syntax errors come with its text.
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kBinaryValue = "unexpected binary value";
constexpr std::string_view kOutOfMemory = "out of memory while reading JSON";
constexpr std::string_view kInternalFault = "internal fault while reading JSON";
constexpr std::string_view kUnexplained = "invalid JSON";
std::string at_byte(std::string_view fault, std::size_t offset) {
  return std::string(fault) + " at byte " + std::to_string(offset);
}
std::string number_out_of_range(std::size_t offset) { return at_byte(kOutOfRange, offset); }
std::string too_deep(std::size_t offset) {
  return at_byte("nesting deeper than " + std::to_string(kMaxDepth) + " levels", offset);
}
std::string byte_order_mark() { return at_byte("unexpected byte-order mark", 0); }
std::string nul_byte(std::size_t offset) { return at_byte("unexpected NUL byte", offset); }

// The lexer's descriptions start with an exception tag ("[json.exception...] ");
// the text after it is the description proper.
std::string_view without_tag(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    std::size_t close = what.find("] ");
    if (close != std::string_view::npos) return what.substr(close + 2);
  }
  return what;
}

// Error descriptions quote the bytes last read, which may stop inside a
// character or hold ill-formed input; they travel inside JSON strings, so every
// byte that is not part of well-formed UTF-8 is written as "<0xNN>".
std::string as_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = utf8::sequence_length(text.substr(i));
    const auto lead = static_cast<unsigned char>(text[i]);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "<0x";
      out.push_back(kHex[lead >> 4]);
      out.push_back(kHex[lead & 0xF]);
      out.push_back('>');
      ++i;
    }
  }
  return out;
}

// Offset of the opening bracket that first reaches nesting `level`. Used only
// after the lexer accepted everything before that bracket, so a plain scan that
// steps over strings finds it.
std::size_t offset_of_level(std::string_view text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == level) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// Translates the lexer's events into EventHandler calls and applies the rules
// the lexer does not: the nesting bound and the -0 literal.
class SaxAdapter {
 public:
  SaxAdapter(std::string_view text, EventHandler& handler) : text_(text), handler_(handler) {}

  bool null() { return forward(handler_.on_null()); }
  bool boolean(bool b) { return forward(handler_.on_bool(b)); }
  // Only literals with a leading "-" arrive here, so 0 can only be "-0": a float.
  bool number_integer(std::int64_t i) {
    return forward(i == 0 ? handler_.on_float(-0.0) : handler_.on_negative(i));
  }
  bool number_unsigned(std::uint64_t u) { return forward(handler_.on_unsigned(u)); }
  bool number_float(double d, const std::string& /*literal*/) {
    if (!std::isfinite(d)) return fail(std::string(kOutOfRange));
    return forward(handler_.on_float(d));
  }
  bool string(std::string& s) { return forward(handler_.on_string(s)); }
  bool binary(nlohmann::json::binary_t& /*bytes*/) { return fail(std::string(kBinaryValue)); }
  bool start_object(std::size_t /*elements*/) {
    if (!enter()) return false;
    return forward(handler_.on_start_object());
  }
  bool key(std::string& key) { return forward(handler_.on_key(key)); }
  bool end_object() {
    --depth_;
    return forward(handler_.on_end_object());
  }
  bool start_array(std::size_t /*elements*/) {
    if (!enter()) return false;
    return forward(handler_.on_start_array());
  }
  bool end_array() {
    --depth_;
    return forward(handler_.on_end_array());
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::json::exception& error) {
    // 406 is the lexer's report of a float literal beyond the double range; the
    // position it gives is the end of the literal.
    if (error.id == 406) {
      std::size_t start = position - std::min(position, last_token.size());
      return fail(number_out_of_range(start));
    }
    return fail(as_valid_utf8(without_tag(error.what())));
  }

  // The description of why reading stopped.
  std::string failure() const { return handler_stopped_ ? handler_.failure() : error_; }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    return fail(too_deep(offset_of_level(text_, kMaxDepth + 1)));
  }
  bool forward(bool go_on) {
    if (!go_on) handler_stopped_ = true;
    return go_on;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  std::string_view text_;
  EventHandler& handler_;
  std::size_t depth_ = 0;
  bool handler_stopped_ = false;
  std::string error_{kUnexplained};
};

// The checks both paths share; the lexer would let these texts through.
std::optional<std::string> stray_bytes(std::string_view text) {
  // The lexer would skip a byte-order mark; it is not JSON white space.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return byte_order_mark();
  // The lexer takes a NUL byte for the end of the text and would accept "1\0x";
  // JSON allows the byte nowhere unescaped.
  if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) return nul_byte(nul);
  return std::nullopt;
}

tl::expected<void, std::string> read_streaming(std::string_view text, EventHandler& handler) {
  try {
    SaxAdapter adapter(text, handler);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &adapter,
                                        nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return tl::unexpected(adapter.failure());
    return {};
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string(kOutOfMemory));
  } catch (...) {
    return tl::unexpected(std::string(kInternalFault));
  }
}

}  // namespace

tl::expected<void, std::string> read_events_reference(std::string_view text,
                                                      EventHandler& handler) {
  if (auto fault = stray_bytes(text)) return tl::unexpected(std::move(*fault));
  return read_streaming(text, handler);
}

tl::expected<void, std::string> read_events(std::string_view text, EventHandler& handler) {
  if (auto fault = stray_bytes(text)) return tl::unexpected(std::move(*fault));
  // Whole-text parsing is several times faster than the streaming lexer. Where
  // it declines, the handler has seen nothing and the lexer reads the text, so
  // every refusal keeps the lexer's own description and position.
  try {
    switch (detail::read_events_from_tree(text, handler)) {
      case detail::TreeWalk::Declined:
        break;
      case detail::TreeWalk::Done:
        return {};
      case detail::TreeWalk::HandlerStopped:
        return tl::unexpected(handler.failure());
      case detail::TreeWalk::TooDeep:
        return tl::unexpected(too_deep(offset_of_level(text, kMaxDepth + 1)));
    }
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string(kOutOfMemory));
  } catch (...) {
    return tl::unexpected(std::string(kInternalFault));
  }
  return read_streaming(text, handler);
}

namespace {

bool replay(const Value& value, EventHandler& handler) {
  switch (value.kind()) {
    case Kind::Null:
      return handler.on_null();
    case Kind::Boolean:
      return handler.on_bool(value.as_bool());
    case Kind::Unsigned:
      return handler.on_unsigned(value.as_unsigned());
    case Kind::Negative:
      return handler.on_negative(value.as_negative());
    case Kind::Float:
      return handler.on_float(value.as_float());
    case Kind::String: {
      std::string text(value.as_string());
      return handler.on_string(text);
    }
    case Kind::Array:
      if (!handler.on_start_array()) return false;
      for (const Value& element : value.as_array()) {
        if (!replay(element, handler)) return false;
      }
      return handler.on_end_array();
    case Kind::Object:
      if (!handler.on_start_object()) return false;
      for (const auto& [name, member] : value.as_object()) {
        std::string key(name);
        if (!handler.on_key(key) || !replay(member, handler)) return false;
      }
      return handler.on_end_object();
  }
  return true;
}

}  // namespace

tl::expected<void, std::string> replay_events(const Value& value, EventHandler& handler) {
  try {
    if (!replay(value, handler)) return tl::unexpected(handler.failure());
    return {};
  } catch (const std::bad_alloc&) {
    return tl::unexpected(std::string(kOutOfMemory));
  }
}

}  // namespace qjson
