#include "tilvar_core/slice/dataset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "qjson/canonical_json.h"
#include "test_support.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvarscript_cuda_engine/training_market_profile.h"

namespace tilvar {
namespace {

namespace tce = tilvarscript_cuda_engine;

std::string float_text(double d) {
  std::string text;
  qjson::canonical_json::append_float(d, text);
  return text;
}

TEST(EmbeddedDataset, IsTheCommittedFixture) {
  EXPECT_EQ(embedded_market_bars_text(), testing::read_fixture("market_bars.json"));
}

// The build's bars are the run-time reader's bars, every double bit for bit (a
// -0.0 or a last-digit rounding would change the fingerprint, not ==).
TEST(EmbeddedDataset, BarsAreTheTextReadByTheBarReader) {
  auto parsed = tce::bars_from_json(embedded_market_bars_text());
  ASSERT_TRUE(parsed) << parsed.error();
  const std::vector<tce::Bar> built = embedded_market_bars();
  EXPECT_EQ(built, *parsed);
  EXPECT_EQ(tce::fingerprint_market_bars(built), tce::fingerprint_market_bars(*parsed));
  EXPECT_EQ(tce::fingerprint_market_bars(built), pinned::kDatasetFingerprintSha256);
}

TEST(EmbeddedDataset, HoldsTheAnchorValues) {
  auto bars = tce::bars_from_json(embedded_market_bars_text());
  ASSERT_TRUE(bars) << bars.error();
  ASSERT_EQ(bars->size(), 1000u);
  const tce::Bar first{"2026-06-22T00:00:00Z", 99.28999999999999, 99.89, 98.99, 99.44, 1900.0};
  const tce::Bar last{"2026-06-28T22:30:00Z", 95.25999999999999, 95.86, 94.96, 95.41,
                      2151.92511104933};
  EXPECT_EQ(bars->front(), first);
  EXPECT_EQ(bars->back(), last);
  EXPECT_EQ((*bars)[799].timestamp, "2026-06-27T13:10:00Z");
  EXPECT_EQ((*bars)[799].close, 106.5);
  EXPECT_EQ((*bars)[800].timestamp, "2026-06-27T13:20:00Z");
  EXPECT_EQ((*bars)[800].close, 106.51);
  double lowest = bars->front().low;
  for (const tce::Bar& bar : *bars) {
    lowest = std::min(lowest, bar.low);
    EXPECT_TRUE(bar.low <= bar.open && bar.open <= bar.high && bar.low <= bar.close &&
                bar.close <= bar.high);
  }
  EXPECT_EQ(float_text(lowest), "79.58999999999999");
}

TEST(LoadDataset, CutsAndFingerprintsTheTrainingWindow) {
  auto dataset = load_embedded_dataset();
  ASSERT_TRUE(dataset) << dataset.error();
  ASSERT_EQ(dataset->training_bars.size(), 800u);
  EXPECT_EQ(dataset->training_bars.back().close, 106.5);
  EXPECT_EQ(dataset->training_fingerprint, tce::fingerprint_market_bars(dataset->training_bars));
  EXPECT_NE(dataset->training_fingerprint, pinned::kDatasetFingerprintSha256);
}

// The fixture text with its last bar line dropped or repeated, or one value
// spelled differently.
std::string edited_fixture(std::string_view edit) {
  std::string text = testing::read_fixture("market_bars.json");
  const std::size_t last_bar = text.rfind("\n{");
  const std::string last_line = text.substr(last_bar + 1, text.size() - last_bar - 4);
  if (edit == "drop last bar") {
    text.erase(text.rfind(",\n{"), text.size() - text.rfind(",\n{") - 3);
  } else if (edit == "repeat last bar") {
    text.insert(last_bar + 1, last_line + ",\n");
  } else if (edit == "last volume spelled longer") {
    text.replace(text.find("2151.92511104933"), 16, "2151.925111049330");
  } else if (edit == "last volume one unit in the last place higher") {
    text.replace(text.find("2151.92511104933"), 16,
                 float_text(std::nextafter(2151.92511104933, 1e300)));
  } else if (edit == "first close missing") {
    text.replace(text.find(",\"close\":99.44"), 14, "");
  } else if (edit == "truncated") {
    text.resize(text.size() / 2);
  }
  return text;
}

TEST(LoadDataset, RequiresTheExactPinnedBars) {
  struct Case {
    const char* edit;
    const char* message;  // empty when the text still loads
  };
  const Case cases[] = {
      {"drop last bar", "embedded dataset identity drifted"},
      {"repeat last bar", "embedded dataset identity drifted"},
      {"last volume one unit in the last place higher", "embedded dataset identity drifted"},
      {"first close missing", "embedded fixture is invalid: missing field `close`"},
      {"last volume spelled longer", ""},
  };
  for (const Case& c : cases) {
    auto dataset = load_dataset(edited_fixture(c.edit), pinned::kDatasetFingerprintSha256);
    if (*c.message == '\0') {
      EXPECT_TRUE(dataset) << c.edit << ": " << dataset.error();
    } else {
      ASSERT_FALSE(dataset) << c.edit;
      EXPECT_EQ(dataset.error(), c.message) << c.edit;
    }
  }
  auto truncated = load_dataset(edited_fixture("truncated"), pinned::kDatasetFingerprintSha256);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().rfind("embedded fixture is invalid: ", 0), 0u) << truncated.error();
}

TEST(LoadDataset, CountsBarsBeforeFingerprinting) {
  // With the fingerprint of the 999 bars themselves, the count still fails them.
  const std::string text = edited_fixture("drop last bar");
  auto bars = tce::bars_from_json(text);
  ASSERT_TRUE(bars);
  ASSERT_EQ(bars->size(), 999u);
  auto dataset = load_dataset(text, tce::fingerprint_market_bars(*bars));
  ASSERT_FALSE(dataset);
  EXPECT_EQ(dataset.error(), "embedded dataset identity drifted");
}

}  // namespace
}  // namespace tilvar
