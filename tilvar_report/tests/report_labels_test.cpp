// The room labels take in the pictures: widths as the browser draws the
// pictures' font, text cut at a character's edge, and the placer that keeps a
// label only where it overlaps nothing kept before it.
#include "tilvar_report/report_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace tilvar::testing {
namespace {

// Widths headless Chromium measured for DejaVu Sans at 10 px (the picture's
// value labels); a table of advances off by one character would miss them.
TEST(ReportLabelsTest, WidthsAreTheFontsAdvances) {
  const struct {
    const char* text;
    double width;
  } cases[] = {{"-0.30 %", 38.5625}, {"-14.61 %", 44.921875}};
  for (const auto& c : cases) EXPECT_NEAR(text_width(c.text, 10.0), c.width, 0.01) << c.text;
  EXPECT_GT(text_width("fold 3", 11.0, true), text_width("fold 3", 11.0));
  // A character outside ASCII counts one em, whatever its bytes.
  EXPECT_DOUBLE_EQ(text_width("\u2026", 10.0), 10.0);
  EXPECT_DOUBLE_EQ(text_width("\u25B2", 10.0), 10.0);
}

TEST(ReportLabelsTest, TextIsCutAtACharactersEdgeWithinTheLimit) {
  const std::string text = "r\u00e9sultat \u00e9t\u00e9 63.3333, takeProfitPct 5";
  EXPECT_EQ(fit_text(text, 10.0, 1000.0), text);
  for (double limit : {20.0, 45.0, 60.0, 90.0}) {
    const std::string cut = fit_text(text, 10.0, limit);
    EXPECT_LE(text_width(cut, 10.0), limit) << limit;
    ASSERT_TRUE(cut.ends_with("\u2026")) << limit;
    const std::string kept = cut.substr(0, cut.size() - 3);
    EXPECT_TRUE(text.starts_with(kept)) << limit;
    // No first byte of a character is kept without its continuation.
    EXPECT_TRUE(kept.empty() || (static_cast<unsigned char>(kept.back()) & 0xC0) != 0xC0) << limit;
  }
}

TEST(ReportLabelsTest, ThePlacerKeepsOnlyLabelsThatOverlapNothingBefore) {
  LabelPlacer placer(2.0);
  placer.block(Box{100, 100, 110, 200});                // a bar
  EXPECT_FALSE(placer.place(Box{105, 50, 140, 101}));   // on the bar
  EXPECT_FALSE(placer.place(Box{111, 150, 140, 160}));  // within the gap of it
  EXPECT_TRUE(placer.place(Box{113, 150, 140, 160}));
  EXPECT_FALSE(placer.place(Box{130, 155, 300, 170}));  // on the label kept
  // Across the placer's columns: a wide box meets a narrow one far from its start.
  EXPECT_TRUE(placer.place(Box{400, 10, 900, 20}));
  EXPECT_FALSE(placer.place(Box{850, 15, 852, 30}));
  // A label turned upwards covers its length above its baseline.
  const Box up = upward_box(500, 300, "no trade", 10.0);
  EXPECT_NEAR(up.bottom - up.top, text_width("no trade", 10.0), 1e-9);
  EXPECT_LT(up.width(), 12.0);
}

}  // namespace
}  // namespace tilvar::testing
