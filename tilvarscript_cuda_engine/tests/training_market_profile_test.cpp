/*
 * Checks that a dataset fingerprint is SHA-256 over a fixed prefix followed by an exact byte
 * encoding of the bars. One test spells that stream out by hand, another applies single edits to a
 * base dataset and expects a new digest for each, and the last feeds JSON through bars_from_json
 * to show that only the parsed doubles count, not their spelling.
 */
#include "tilvarscript_cuda_engine/training_market_profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qjson/sha256.h"

namespace tilvarscript_cuda_engine {
namespace {

// The explicit length 31 keeps the trailing NUL in the string; built from the literal alone, it
// would stop at 30 characters.
const std::string kPrefix("quenrith.dataset_provenance.v1\0", 31);

TEST(MarketFingerprint, EmptySequenceIsDigestOfPrefix) {
  EXPECT_EQ(fingerprint_market_bars({}), qjson::sha256_bytes(kPrefix));
}

// The byte stream spelled out: length-prefixed timestamp, or eight 0xFF, then
// the five little-endian bit patterns.
TEST(MarketFingerprint, ByteStreamLayout) {
  const std::vector<Bar> bars = {
      {"ab", 1.0, 2.0, 0.5, -0.0, 0.0},
      {std::nullopt, -2.0, 1.0, 1.0, 1.0, 1.0},
  };
  // 1.0 has the bit pattern 0x3FF0000000000000, so its low-order zero bytes come first and F0 3F
  // last.
  const std::string one("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8);
  std::string stream = kPrefix;
  stream += std::string("\x02\x00\x00\x00\x00\x00\x00\x00", 8) + "ab";
  stream += one;
  stream += std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8);
  stream += std::string("\x00\x00\x00\x00\x00\x00\xE0\x3F", 8);
  stream += std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8);
  stream += std::string(8, '\0');
  stream += std::string(8, '\xFF');
  stream += std::string("\x00\x00\x00\x00\x00\x00\x00\xC0", 8);
  // High, low, close and volume of the second bar, which are all 1.0.
  stream += one + one + one + one;
  EXPECT_EQ(fingerprint_market_bars(bars), qjson::sha256_bytes(stream));
}

TEST(MarketFingerprint, EveryDifferenceInTheDataShows) {
  const std::vector<Bar> base = {
      {"2026-06-22T00:00:00Z", 99.28999999999999, 99.89, 98.99, 99.44, 1900.0},
      {"2026-06-22T00:10:00Z", 0.0, 99.88, 98.98, 99.43, 1901.5},
  };
  const std::string base_id = fingerprint_market_bars(base);
  struct Variant {
    const char* name;
    std::vector<Bar> bars;
  };
  auto changed = [&](auto edit) {
    std::vector<Bar> bars = base;
    edit(bars);
    return bars;
  };
  auto next_up = [](double& d) { d = std::nextafter(d, INFINITY); };
  // Edits work on a fresh copy of `base`, so they never add up. Moving one character between the
  // timestamps keeps their total length at 40 but changes the prefixes from 20 and 20 to 21 and
  // 19. Negative zero compares equal to zero as a double, so only its sign bit can tell those two
  // datasets apart.
  const Variant variants[] = {
      {"absent timestamp", changed([](auto& b) { b[0].timestamp.reset(); })},
      {"empty timestamp", changed([](auto& b) { b[0].timestamp = ""; })},
      {"timestamp bytes moved between bars", changed([](auto& b) {
         b[0].timestamp = "2026-06-22T00:00:00Z2";
         b[1].timestamp = "026-06-22T00:10:00Z";
       })},
      {"open one ulp up", changed([&](auto& b) { next_up(b[0].open); })},
      {"high one ulp up", changed([&](auto& b) { next_up(b[1].high); })},
      {"low one ulp up", changed([&](auto& b) { next_up(b[0].low); })},
      {"close one ulp up", changed([&](auto& b) { next_up(b[1].close); })},
      {"volume one ulp up", changed([&](auto& b) { next_up(b[0].volume); })},
      {"zero against negative zero", changed([](auto& b) { b[1].open = -0.0; })},
      {"bars swapped", changed([](auto& b) { std::swap(b[0], b[1]); })},
      {"last bar dropped", changed([](auto& b) { b.pop_back(); })},
  };
  std::vector<std::string> seen = {base_id};
  for (const Variant& v : variants) {
    std::string id = fingerprint_market_bars(v.bars);
    EXPECT_EQ(id.size(), 64u);
    // Comparing with all earlier digests, not just the base, also proves the variants distinct
    // from one another.
    for (const std::string& other : seen) EXPECT_NE(id, other) << v.name;
    seen.push_back(id);
  }
  // Absent and empty timestamps are not the same data.
  Bar absent{std::nullopt, 1, 1, 1, 1, 1};
  Bar empty{"", 1, 1, 1, 1, 1};
  EXPECT_NE(fingerprint_market_bars({&absent, 1}), fingerprint_market_bars({&empty, 1}));
}

// Objects with named members and arrays in the order timestamp, open, high, low, close, volume
// must parse to the same bars. The sign of -0 has to survive parsing even without a decimal point,
// since the third spelling, with a plain 0, must give another digest.
TEST(MarketFingerprint, JsonSpellingDoesNotMatter) {
  auto spelled_one_way = bars_from_json(
      R"([{"timestamp":"t","open":1900.0,"high":0.1,"low":-0.0,"close":100,"volume":2.50}])");
  auto spelled_another = bars_from_json(R"([["t",1900.00,1e-1,-0,1e2,25e-1]])");
  ASSERT_TRUE(spelled_one_way.has_value()) << spelled_one_way.error();
  ASSERT_TRUE(spelled_another.has_value()) << spelled_another.error();
  EXPECT_EQ(fingerprint_market_bars(*spelled_one_way), fingerprint_market_bars(*spelled_another));
  auto positive_zero = bars_from_json(R"([["t",1900,0.1,0,100,2.5]])");
  ASSERT_TRUE(positive_zero.has_value());
  EXPECT_NE(fingerprint_market_bars(*positive_zero), fingerprint_market_bars(*spelled_one_way));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
