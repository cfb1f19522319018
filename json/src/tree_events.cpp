#include "tree_events.h"

#include <simdjson.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qjson::detail {
namespace {

namespace dom = simdjson::dom;

// The tree holds the literal "-0" as the integer 0, exactly as it holds "0";
// the streaming lexer makes it the float -0.0. As an integer literal, "-0" is
// followed by the end of the text or by a byte that is neither a digit nor '.',
// 'e' or 'E'. Strings are not told apart here: a match inside one only sends
// the text the slow way, so the answer errs towards declining.
bool may_hold_minus_zero(std::string_view text) {
  for (std::size_t at = text.find('-'); at != std::string_view::npos; at = text.find('-', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '0') continue;
    if (at + 2 == text.size()) return true;
    const char next = text[at + 2];
    const bool literal_goes_on =
        (next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E';
    if (!literal_goes_on) return true;
  }
  return false;
}

// Both converters round a float literal correctly to the nearest double, so a
// normal result is the one strtod gives on the same literal. Zeros and
// subnormals come from underflow as well as from zero literals, the range where
// conversions are known to part; the tree does not keep the literal to check
// them against, so such a text is left to the streaming lexer.
bool is_certain(double d) { return std::isnormal(d); }

// One walk over the tree in text order, members of an object in their order
// and repeated keys kept. With kFeed false it only looks for numbers the tree
// cannot vouch for, up to the point where a feeding walk would stop on depth.
template <bool kFeed>
class Walk {
 public:
  explicit Walk(EventHandler& handler) : handler_(handler) {}

  bool value(dom::element element, std::size_t depth) {
    switch (element.type()) {
      case dom::element_type::ARRAY: {
        if (depth == kMaxDepth) return stop(TreeWalk::TooDeep);
        if (!emit([&] { return handler_.on_start_array(); })) return false;
        dom::array array;
        if (element.get_array().get(array) != simdjson::SUCCESS) return stop(TreeWalk::Declined);
        for (dom::element child : array) {
          if (!value(child, depth + 1)) return false;
        }
        return emit([&] { return handler_.on_end_array(); });
      }
      case dom::element_type::OBJECT: {
        if (depth == kMaxDepth) return stop(TreeWalk::TooDeep);
        if (!emit([&] { return handler_.on_start_object(); })) return false;
        dom::object object;
        if (element.get_object().get(object) != simdjson::SUCCESS) return stop(TreeWalk::Declined);
        for (dom::key_value_pair member : object) {
          if (!emit([&] {
                std::string key(member.key);
                return handler_.on_key(key);
              })) {
            return false;
          }
          if (!value(member.value, depth + 1)) return false;
        }
        return emit([&] { return handler_.on_end_object(); });
      }
      case dom::element_type::INT64: {
        // Beyond the int64 range the parser refuses, so a literal with '-' is
        // here exactly when the streaming lexer makes it a negative integer.
        const std::int64_t i = element.get_int64().value_unsafe();
        return emit([&] {
          return i < 0 ? handler_.on_negative(i)
                       : handler_.on_unsigned(static_cast<std::uint64_t>(i));
        });
      }
      case dom::element_type::UINT64: {
        const std::uint64_t u = element.get_uint64().value_unsafe();
        return emit([&] { return handler_.on_unsigned(u); });
      }
      case dom::element_type::DOUBLE: {
        const double d = element.get_double().value_unsafe();
        if (!is_certain(d)) return stop(TreeWalk::Declined);
        return emit([&] { return handler_.on_float(d); });
      }
      case dom::element_type::STRING:
        return emit([&] {
          std::string s(element.get_string().value_unsafe());
          return handler_.on_string(s);
        });
      case dom::element_type::BOOL: {
        const bool b = element.get_bool().value_unsafe();
        return emit([&] { return handler_.on_bool(b); });
      }
      case dom::element_type::NULL_VALUE:
        return emit([&] { return handler_.on_null(); });
    }
    return stop(TreeWalk::Declined);
  }

  TreeWalk outcome() const { return outcome_; }

 private:
  template <class Callback>
  bool emit(Callback callback) {
    if constexpr (kFeed) {
      if (!callback()) return stop(TreeWalk::HandlerStopped);
    }
    return true;
  }
  bool stop(TreeWalk why) {
    outcome_ = why;
    return false;
  }

  EventHandler& handler_;
  TreeWalk outcome_ = TreeWalk::Done;
};

// The parser's buffers take about fifteen times the text's size; larger texts
// (the tool reads up to 64 MiB) stay with the lexer, whose own needs are small.
constexpr std::size_t kLargestText = std::size_t{8} << 20;

}  // namespace

TreeWalk read_events_from_tree(std::string_view text, EventHandler& handler) {
  // An empty text is refused either way; the parser would copy from a view
  // that may have no data at all.
  if (text.empty() || may_hold_minus_zero(text)) return TreeWalk::Declined;
  // Every refusal (syntax, encoding, a number beyond the integer or double
  // range, nesting beyond the parser's own bound, kLargestText, memory) declines: the
  // streaming lexer then gives today's description of the fault, or accepts.
  dom::parser parser(kLargestText);
  dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) {
    return TreeWalk::Declined;
  }
  Walk<false> check(handler);
  check.value(root, 0);
  if (check.outcome() == TreeWalk::Declined) return TreeWalk::Declined;
  Walk<true> feed(handler);
  feed.value(root, 0);
  return feed.outcome();
}

}  // namespace qjson::detail
