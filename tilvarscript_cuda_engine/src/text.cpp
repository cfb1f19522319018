#include "tilvarscript_cuda_engine/text.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "qjson/utf8.h"

namespace tilvarscript_cuda_engine::text {
namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0U) == 0x80U; }

// Stands for a byte that is not part of well-formed UTF-8; never white space.
constexpr char32_t kNotACodePoint = 0xFFFFFFFFU;

struct Decoded {
  std::size_t length;
  char32_t code_point;
};

// Decodes one well-formed UTF-8 sequence at the start of `s` (which is not
// empty). A byte that does not start a well-formed sequence is a character of
// its own, one byte long.
Decoded decode_one(std::string_view s) {
  const std::size_t length = qjson::utf8::sequence_length(s);
  if (length == 0) return {1, kNotACodePoint};
  return {length, qjson::utf8::code_point(s, length)};
}

// Length of the white-space character at the start of `s`, or 0.
std::size_t leading_space_length(std::string_view s) {
  const Decoded d = decode_one(s);
  return is_white_space(d.code_point) ? d.length : 0;
}

// Length of the white-space character at the end of `s`, or 0. Every white
// space character is at most three bytes long and starts with a byte that is
// no continuation byte, so a forward decode always has a character boundary
// there: looking back at the last one to three bytes agrees with it.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t length = 1; length <= 3 && length <= s.size(); ++length) {
    const std::string_view tail = s.substr(s.size() - length);
    if (is_continuation(static_cast<unsigned char>(tail[0]))) continue;
    const Decoded d = decode_one(tail);
    return d.length == length && is_white_space(d.code_point) ? length : 0;
  }
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[k]) return false;
  }
  return true;
}

// The decimal form without its sign: digits, optional point, optional
// exponent.
bool is_decimal_body(std::string_view s) {
  std::size_t k = 0;
  const auto skip_digits = [&s, &k] {
    const std::size_t start = k;
    while (k < s.size() && is_digit(s[k])) ++k;
    return k - start;
  };
  std::size_t digits = skip_digits();
  if (k < s.size() && s[k] == '.') {
    ++k;
    digits += skip_digits();
  }
  if (digits == 0) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (skip_digits() == 0) return false;
  }
  return k == s.size();
}

}  // namespace

bool is_white_space(char32_t code_point) {
  switch (code_point) {
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (code_point >= 0x0009 && code_point <= 0x000D) ||
             (code_point >= 0x2000 && code_point <= 0x200A);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = leading_space_length(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = trailing_space_length(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  std::size_t k = 0;
  while (k < s.size()) {
    const Decoded d = decode_one(s.substr(k));
    if (is_white_space(d.code_point)) {
      if (k > word_start) words.push_back(s.substr(word_start, k - word_start));
      word_start = k + d.length;
    }
    k += d.length;
  }
  if (s.size() > word_start) words.push_back(s.substr(word_start));
  return words;
}

std::optional<double> parse_number(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_decimal_body(body)) return std::nullopt;

  // The text is now known to be a plain decimal; the conversion only rounds.
  const std::string_view signed_text = negative ? s : body;
  double value = 0.0;
  const auto result =
      std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (result.ec == std::errc{} && result.ptr == signed_text.data() + signed_text.size()) {
    return value;
  }
  // Out of range: from_chars leaves the value alone, strtod gives the
  // infinity on overflow and the correctly rounded tiny value or zero on
  // underflow. The C locale is never changed, so the point is ".".
  const std::string copy(signed_text);
  char* end = nullptr;
  const int saved_errno = errno;
  value = std::strtod(copy.c_str(), &end);
  errno = saved_errno;
  return value;
}

std::optional<std::uint64_t> parse_unsigned_integer(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t count_from_number(double d) {
  if (!(d >= 0.0)) return 0;  // NaN and negatives
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view needle, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  std::size_t from = 0;
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, from)) {
    out.append(s.substr(from, at - from)).append(replacement);
    from = at + needle.size();
  }
  out.append(s.substr(from));
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

}  // namespace tilvarscript_cuda_engine::text
