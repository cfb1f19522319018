/*
 * Lays out a JSON value by recursing through non-empty containers and handing scalars, keys and
 * empty containers to the canonical writer, so only whitespace differs from the canonical text.
 */
#include "pretty_json.h"

#include "qjson/canonical_json.h"

namespace fixtures {

namespace {

void indent(int depth, std::string& out) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void append_pretty(const qjson::Value& value, int depth, std::string& out) {
  // An empty array or object skips both branches and reaches the canonical writer at the end, so
  // it stays on one line.
  if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    const qjson::Array& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      indent(depth + 1, out);
      append_pretty(elements[i], depth + 1, out);
      out += i + 1 < elements.size() ? ",\n" : "\n";
    }
    indent(depth, out);
    out += "]";
    return;
  }
  if (value.is_object() && !value.as_object().empty()) {
    out += "{\n";
    std::size_t remaining = value.as_object().size();
    for (const auto& [key, member] : value.as_object()) {
      indent(depth + 1, out);
      qjson::canonical_json::append(qjson::Value(key), out);
      out += ": ";
      append_pretty(member, depth + 1, out);
      // Iterating over members gives no index, so a countdown finds the last one: with two members
      // it reaches 1 and writes a comma, then 0 and writes none.
      out += --remaining > 0 ? ",\n" : "\n";
    }
    indent(depth, out);
    out += "}";
    return;
  }
  qjson::canonical_json::append(value, out);
}

}  // namespace

std::string pretty_json(const qjson::Value& value) {
  std::string out;
  append_pretty(value, 0, out);
  out += "\n";
  return out;
}

}  // namespace fixtures
