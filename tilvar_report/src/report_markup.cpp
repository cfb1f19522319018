#include "tilvar_report/report_markup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "qjson/canonical_json.h"

namespace tilvar {

// The five markup characters become entities; every character XML 1.0 forbids
// (the C0 controls other than tab, line feed and carriage return, U+FFFE and
// U+FFFF) becomes U+FFFD, a visible replacement, because no reference can stand
// for them either. The text is well-formed UTF-8 (the reader checks every
// document), so the two forbidden non-characters are the only three-byte
// sequences to look for.
std::string escape_xml(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
      continue;
    }
    if (byte == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
        (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += kReplacement;
      i += 2;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) value = 0.0;  // a coordinate of a degenerate scale
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string short_number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

std::string score_text(double score, ScoreClass score_class) {
  switch (score_class) {
    case ScoreClass::Unscored:
      return "n/a";
    case ScoreClass::NoTrades:
      return "no trades";
    case ScoreClass::Ranked:
      break;
  }
  return short_number(score);
}

std::string display_number(double value) {
  if (!std::isfinite(value)) return short_number(value);
  char buffer[400];
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
  }
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text == "-0" ? std::string("0") : text;
}

std::string exact_number(const qjson::Value& value) {
  return value.is_null() ? std::string("null") : qjson::canonical_json::write(value);
}

std::string colour_for(double t) {
  t = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  const double scaled = t * static_cast<double>(kScaleStops.size() - 1);
  const std::size_t low = std::min(static_cast<std::size_t>(scaled), kScaleStops.size() - 2);
  const double f = scaled - static_cast<double>(low);
  char buffer[8];
  int rgb[3];
  for (int k = 0; k < 3; ++k) {
    const double a = kScaleStops[low][k];
    const double b = kScaleStops[low + 1][k];
    rgb[k] = static_cast<int>(std::lround(a + (b - a) * f));
  }
  std::snprintf(buffer, sizeof buffer, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return buffer;
}

std::string attribute_fill(std::string_view colour) {
  return "fill=\"" + std::string(colour) + "\"";
}

std::string time_label(std::string_view iso_time) {
  std::string label(iso_time.substr(0, 16));
  std::replace(label.begin(), label.end(), 'T', ' ');
  return label;
}

std::string percent_text(double value) {
  return std::isnan(value) ? std::string("n/a") : fixed(value, 2) + " %";
}

void Svg::open(double width, double height, std::string_view style) {
  out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(width, 0) + "\" height=\"" +
          fixed(height, 0) + "\" viewBox=\"0 0 " + fixed(width, 0) + " " + fixed(height, 0) +
          "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
  out_ += style;
  rect(0, 0, width, height, "fill=\"#ffffff\"");
}

void Svg::text(double x, double y, std::string_view content, std::string_view attributes) {
  out_ += "<text x=\"" + fixed(x, 1) + "\" y=\"" + fixed(y, 1) + "\"";
  if (!attributes.empty()) {
    out_ += ' ';
    out_ += attributes;
  }
  out_ += '>';
  out_ += escape_xml(content);
  out_ += "</text>\n";
}

void Svg::rect(double x, double y, double w, double h, std::string_view attributes) {
  out_ += "<rect x=\"" + fixed(x, 2) + "\" y=\"" + fixed(y, 2) + "\" width=\"" + fixed(w, 2) +
          "\" height=\"" + fixed(h, 2) + "\" " + std::string(attributes) + "/>\n";
}

void Svg::line(double x1, double y1, double x2, double y2, std::string_view attributes) {
  out_ += "<line x1=\"" + fixed(x1, 2) + "\" y1=\"" + fixed(y1, 2) + "\" x2=\"" + fixed(x2, 2) +
          "\" y2=\"" + fixed(y2, 2) + "\" " + std::string(attributes) + "/>\n";
}

void Svg::circle(double cx, double cy, double r, std::string_view attributes) {
  out_ += "<circle cx=\"" + fixed(cx, 2) + "\" cy=\"" + fixed(cy, 2) + "\" r=\"" + fixed(r, 2) +
          "\" " + std::string(attributes) + "/>\n";
}

}  // namespace tilvar
