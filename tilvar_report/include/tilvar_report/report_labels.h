// Room for text in the pictures of `tilvar report`: how wide a label is drawn
// (from the advance widths of the pictures' font, DejaVu Sans), the box it
// covers when drawn level or turned a quarter to read upwards, and a placer
// that keeps a label only where it overlaps nothing kept before it. A picture
// offers its labels in order of importance; those that would collide are left
// out (their figures stay in the marks' titles and the page's table).
//
//   LabelPlacer placer;
//   placer.block(bar_box);
//   if (placer.place(level_box(x, y, text, 10.0, Anchor::Middle))) svg.text(x, y, text, ...);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tilvar {

// An axis-aligned box in picture coordinates.
struct Box {
  double left = 0.0, top = 0.0, right = 0.0, bottom = 0.0;
  double width() const { return right - left; }
  bool overlaps(const Box& other, double gap) const {
    return left < other.right + gap && other.left < right + gap && top < other.bottom + gap &&
           other.top < bottom + gap;
  }
};

enum class Anchor { Start, Middle, End };

std::string_view anchor_name(Anchor anchor);

// The advance width of `text` in pixels at `font_px`; bold text is wider. A
// character outside ASCII counts as a full em, so the estimate errs wide.
double text_width(std::string_view text, double font_px, bool bold = false);

// The box of a level label with its baseline at y.
Box level_box(double x, double y, std::string_view text, double font_px, Anchor anchor,
              bool bold = false);

// The box of a label turned -90 degrees about (x, y), read upwards from y
// (anchor start). Its glyphs lie left of x: a label centred on column c is
// drawn at x = c + rotated_offset(font_px).
Box upward_box(double x, double y, std::string_view text, double font_px, bool bold = false);
double rotated_offset(double font_px);

// The height of a line of text at `font_px`, ascent and descent.
double line_height(double font_px);

// `text` cut, at a character's edge, to at most `limit` pixels at `font_px`,
// with an ellipsis where it was cut.
std::string fit_text(std::string_view text, double font_px, double limit);

// Keeps the boxes of the labels placed so far, filed by the columns of the
// picture they cross, so that a picture of a hundred thousand bars asks only
// the boxes near each label.
class LabelPlacer {
 public:
  explicit LabelPlacer(double gap = 2.0) : gap_(gap) {}
  // Marks room no label may take (a bar, a legend).
  void block(const Box& box) { keep(box); }
  // True, and the box kept, when it overlaps nothing kept so far.
  [[nodiscard]] bool place(const Box& box);

 private:
  void keep(const Box& box);
  double gap_;
  std::map<long, std::vector<Box>> columns_;
};

}  // namespace tilvar
