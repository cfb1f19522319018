/*
 * Turns a Value tree into compact JSON text with no white space between tokens. write starts an
 * empty string and hands it to append, which recurses through arrays and objects and adds each
 * piece at the end of that one buffer. Object members come out in the map's byte order of keys, so
 * the order of insertion leaves no trace in the text. Floats always carry a point or an exponent,
 * which keeps them apart from integers.
 */
#include "qjson/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace qjson::canonical_json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Bytes that need no escape are copied in runs: `run` marks where the pending run starts, and each
// escape flushes it first. Bytes of 0x80 and above pass through unchanged, so the text is UTF-8
// only if the input was.
void append_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
  }
  out.append(s.substr(run));
  out.push_back('"');
}

template <typename Integer>
void append_integer(Integer i, std::string& out) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
  out.append(buffer, result.ptr);
}

}  // namespace

void append_float(double d, std::string& out) {
  // Values never hold a non-finite float; should one be passed here, null keeps
  // the text JSON.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // signbit also catches negative zero, which a test for d < 0 would miss; it is written "-0.0".
  if (std::signbit(d)) {
    out.push_back('-');
    d = -d;
  }
  if (d == 0.0) {
    out += "0.0";
    return;
  }
  // The shortest round-trip digits in the form d[.ddd]e(+|-)XX, then laid out anew.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t e = text.find('e');
  std::string digits;
  digits.push_back(text[0]);
  if (e > 1) digits.append(text.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  bool negative_exponent = exponent_text.front() == '-';
  exponent_text.remove_prefix(1);
  // from_chars accepts no leading plus sign, hence the sign is read and removed beforehand.
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  const int n = static_cast<int>(digits.size());
  // The value is digits[0].rest times ten to `exponent`. Plain notation covers 0.00001 up to just
  // below 1e16: 800.0 has digits "8" and exponent 2, so two zeros and ".0" follow.
  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      // For 12.5 the digits "125" with exponent 1 split after two: "12", a point, "5".
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      // 0.00001 has exponent -5, so four zeros go before its "1".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  // Zero lies in the plain range, so the exponent here is above 15 or below -5. It is written
  // without padding: 1e-7, not 1e-07.
  out += exponent > 0 ? "e+" : "e-";
  append_integer(exponent > 0 ? exponent : -exponent, out);
}

void append(const Value& value, std::string& out) {
  switch (value.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Kind::Unsigned:
      append_integer(value.as_unsigned(), out);
      return;
    case Kind::Negative:
      append_integer(value.as_negative(), out);
      return;
    case Kind::Float:
      append_float(value.as_float(), out);
      return;
    case Kind::String:
      append_string(value.as_string(), out);
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append(element, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(key, out);
        out.push_back(':');
        append(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  append(value, out);
  return out;
}

}  // namespace qjson::canonical_json
