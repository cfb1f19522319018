#include "tilvar_report/report_labels.h"

#include <array>
#include <cmath>

namespace tilvar {

namespace {

// DejaVu Sans advance widths of the printable ASCII characters (space to
// tilde), in units of 1/2048 em.
constexpr std::array<int, 95> kAdvance = {
    651,  821,  942,  1716, 1303, 1946, 1597, 563,  799,  799,  1024, 1716, 651,  739,  651,  690,
    1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 1303, 690,  690,  1716, 1716, 1716, 1087,
    2048, 1401, 1405, 1430, 1577, 1294, 1178, 1587, 1540, 604,  604,  1343, 1141, 1767, 1532, 1612,
    1235, 1612, 1423, 1300, 1251, 1499, 1401, 2025, 1403, 1251, 1403, 799,  690,  799,  1716, 1024,
    1024, 1255, 1300, 1126, 1300, 1260, 721,  1300, 1298, 569,  569,  1186, 569,  1995, 1298, 1253,
    1300, 1300, 842,  1067, 803,  1298, 1212, 1675, 1212, 1212, 1075, 1303, 690,  1303, 1716};

// DejaVu Sans's ascent and descent, in em.
constexpr double kAscent = 0.928;
constexpr double kDescent = 0.236;
// DejaVu Sans Bold runs about a tenth wider; a little more keeps the estimate
// on the wide side.
constexpr double kBoldFactor = 1.12;

}  // namespace

std::string_view anchor_name(Anchor anchor) {
  switch (anchor) {
    case Anchor::Start:
      return "start";
    case Anchor::Middle:
      return "middle";
    case Anchor::End:
      break;
  }
  return "end";
}

double text_width(std::string_view text, double font_px, bool bold) {
  double units = 0.0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      units += kAdvance[byte - 0x20];
    } else if ((byte & 0xC0) != 0x80) {
      units += 2048;  // the first byte of a character outside ASCII
    }
  }
  return units / 2048.0 * font_px * (bold ? kBoldFactor : 1.0);
}

Box level_box(double x, double y, std::string_view text, double font_px, Anchor anchor, bool bold) {
  const double w = text_width(text, font_px, bold);
  const double left = anchor == Anchor::Start ? x : anchor == Anchor::Middle ? x - w / 2 : x - w;
  return Box{left, y - kAscent * font_px, left + w, y + kDescent * font_px};
}

Box upward_box(double x, double y, std::string_view text, double font_px, bool bold) {
  const double w = text_width(text, font_px, bold);
  return Box{x - kAscent * font_px, y - w, x + kDescent * font_px, y};
}

double rotated_offset(double font_px) { return (kAscent - kDescent) / 2.0 * font_px; }

double line_height(double font_px) { return (kAscent + kDescent) * font_px; }

std::string fit_text(std::string_view text, double font_px, double limit) {
  if (text_width(text, font_px) <= limit) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  const double room = limit - text_width(kEllipsis, font_px);
  // The longest run of whole characters that leaves room for the ellipsis.
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    if (text_width(text.substr(0, next), font_px) > room) break;
    end = at = next;
  }
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

namespace {

constexpr double kColumnWidth = 32.0;

long column_of(double x) { return static_cast<long>(std::floor(x / kColumnWidth)); }

}  // namespace

void LabelPlacer::keep(const Box& box) {
  for (long c = column_of(box.left); c <= column_of(box.right); ++c) columns_[c].push_back(box);
}

bool LabelPlacer::place(const Box& box) {
  for (long c = column_of(box.left - gap_); c <= column_of(box.right + gap_); ++c) {
    const auto found = columns_.find(c);
    if (found == columns_.end()) continue;
    for (const Box& kept : found->second) {
      if (kept.overlaps(box, gap_)) return false;
    }
  }
  keep(box);
  return true;
}

}  // namespace tilvar
