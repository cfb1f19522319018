// The candidate universe: counting, the index search, the spread and the
// candidate ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace {

// The two ends of the 64-bit range are used as grid bounds below, so loops and arithmetic near
// them have to avoid stepping past either end.
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Writes the value in decimal so that failed comparisons show readable numbers. Digits come out
// lowest first and are inserted at the front: 12 gives "2", then "12". Zero needs its own return,
// because the loop would leave the string empty.
std::string to_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

// An absent value becomes "none", which no number can produce, so a missing result never compares
// equal to a count or index.
std::string to_text(std::optional<u128> v) { return v ? to_text(*v) : "none"; }

// Both bounds belong to the grid: 2 to 5 stands for four values.
ParamGrid int_grid(std::string name, std::int64_t lo, std::int64_t hi) {
  return {std::move(name), ParamValues::integer_range(lo, hi)};
}

ParamGrid real_grid(std::string name, std::vector<double> values) {
  return {std::move(name), ParamValues::listed(std::move(values))};
}

// The fourth field is the midpoint of the bounds, 3 for 2 to 4 and 3.5 for 2 to 5, so it need not
// be a whole number even though the bounds are.
ParamSpec int_spec(std::string name, double min, double max) {
  return ParamSpec{std::move(name), min, max, (min + max) * 0.5, true};
}

// The entry condition is the same for each plan, so differences between the cases come from the
// parameters alone.
TilvarScriptPlan plan_with(std::vector<ParamSpec> params) {
  TilvarScriptPlan plan;
  plan.entry_conditions = {"ema(12) crosses above ema(26)"};
  plan.params = std::move(params);
  return plan;
}

ParamSet fs(double fast, double slow) { return {{"fast", fast}, {"slow", slow}}; }

// Drops the candidate indices so that the sets can be compared with a plain expected list; tests
// that care about the index check it separately.
std::vector<ParamSet> params_of(const std::vector<Candidate>& candidates) {
  std::vector<ParamSet> out;
  for (const Candidate& c : candidates) out.push_back(c.params);
  return out;
}

// ---------------------------------------------------------------------------
// Worked examples

TEST(CandidateUniverse, WorkedExamples) {
  // The first plan has 3 * 3 = 9 points with slow as the faster digit, and indices 0, 1, 2, 4, 5
  // and 8 are valid. For four candidates the targets i * 8 / 3 round to 0, 3, 5 and 8. Target 3 is
  // the invalid (3, 3), so it moves up to 4, which is (3, 4). The other three targets are valid as
  // they stand.
  const TilvarScriptPlan plan = plan_with({int_spec("fast", 2, 4), int_spec("slow", 3, 5)});
  // This plan has 12 points but the same six valid indices. Four candidates give the targets 0, 4,
  // 7 and 11: 7 moves up to 8, and 11 has nothing valid left above it, so it takes index 1, which
  // is (2, 4).
  const TilvarScriptPlan wide = plan_with({int_spec("fast", 2, 5), int_spec("slow", 3, 5)});
  struct Case {
    const TilvarScriptPlan* plan;
    std::uint64_t universe;
    std::vector<ParamSet> expected;
  };
  const std::vector<Case> cases = {
      {&plan, 6, {fs(2, 3), fs(2, 4), fs(2, 5), fs(3, 4), fs(3, 5), fs(4, 5)}},
      {&plan, 4, {fs(2, 3), fs(3, 4), fs(3, 5), fs(4, 5)}},
      {&plan, 1, {fs(2, 3)}},
      // Target 11 finds nothing at or after it and wraps to the first unused.
      {&wide, 4, {fs(2, 3), fs(3, 4), fs(4, 5), fs(2, 4)}},
  };
  for (const Case& c : cases) {
    const auto got = build_param_sweep_candidate_range(*c.plan, c.universe, 0, c.universe);
    ASSERT_TRUE(got.has_value()) << got.error().render();
    EXPECT_EQ(params_of(*got), c.expected) << "U = " << c.universe;
    for (std::uint64_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].index, i);
  }

  // The end of a range is exclusive, and a candidate keeps its position in the whole universe as
  // its index, so this slice starts at 1 and not at 0.
  const auto middle = build_param_sweep_candidate_range(plan, 4, 1, 3);
  ASSERT_TRUE(middle.has_value());
  EXPECT_EQ(*middle, (std::vector<Candidate>{{1, fs(3, 4)}, {2, fs(3, 5)}}));
}

TEST(CandidateUniverse, ThirdParameterIsTheFastestDigit) {
  const std::vector<ParamGrid> grids = {int_grid("fast", 2, 5), int_grid("slow", 3, 5),
                                        real_grid("rsiLength", {7, 14})};
  EXPECT_EQ(to_text(valid_combination_count(grids)), "12");
  // With sizes 4, 3 and 2 the place values are 6, 2 and 1. Index 3 is 0 * 6 + 1 * 2 + 1, which
  // selects fast 2, slow 4 and rsiLength 14.
  EXPECT_EQ(params_for_cartesian_index(grids, 3),
            (ParamSet{{"fast", 2}, {"slow", 4}, {"rsiLength", 14}}));
  EXPECT_EQ(to_text(next_valid_cartesian_index_at_or_after(grids, 6)), "8");  // (3, 4, 7)
  // Index 18 is where fast becomes 5, and no slow value exceeds 5, so the rest of the universe
  // holds nothing valid.
  EXPECT_EQ(next_valid_cartesian_index_at_or_after(grids, 18), std::nullopt);
  // Asking for exactly the number of valid points returns them in index order with no spreading,
  // which is why positions 1 and 11 can be named directly below.
  const std::vector<ParamSet> all = build_unique_variant_param_batch(grids, 12);
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[1], (ParamSet{{"fast", 2}, {"slow", 3}, {"rsiLength", 14}}));
  EXPECT_EQ(all[11], (ParamSet{{"fast", 4}, {"slow", 5}, {"rsiLength", 14}}));
}

TEST(CandidateUniverse, BothRulesMultiply) {
  const std::vector<ParamGrid> grids = {int_grid("fast", 2, 4), int_grid("slow", 3, 5),
                                        int_grid("macdFast", 1, 3), int_grid("macdSlow", 2, 3)};
  // 54 points; fast/slow keep 6 of 9 pairs, macd 3 of 6.
  EXPECT_EQ(to_text(valid_combination_count(grids)), "18");
}

TEST(CandidateUniverse, Failures) {
  // Shared by the range cases: an empty range, an end past the universe, a universe of zero and a
  // start after the end all fail with this one message. The plan in those cases has no parameters,
  // which shows that the range check comes before the parameter check.
  const std::string outside = "candidate range is outside the declared sweep universe";
  const TilvarScriptPlan no_params = plan_with({});
  struct Case {
    TilvarScriptPlan plan;
    std::uint64_t universe, start, end;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The range is checked before anything else.
      {no_params, 100, 5, 5, outside},
      {no_params, 100, 0, 101, outside},
      {no_params, 0, 0, 0, outside},
      {no_params, 100, 7, 3, outside},
      {plan_with({int_spec("volatility", 1, 5)}), 10, 0, 10,
       "candidate range requires at least one sweep parameter"},
      {plan_with({int_spec("fast", 2, 4), int_spec("slow", 3, 5)}), 7, 0, 7,
       "candidate universe materialized 6 of 7 declared candidates"},
      {plan_with({int_spec("fast", 2, 4), ParamSpec{"rsiLength", kNaN, kNaN, kNaN, false}}), 5, 0,
       1, "candidate universe materialized 0 of 5 declared candidates"},
      // No valid pair at all.
      {plan_with({int_spec("fast", 10, 20), int_spec("slow", 3, 10)}), 3, 0, 1,
       "candidate universe materialized 0 of 3 declared candidates"},
  };
  // The materialized count in a message covers the whole universe and not the requested range:
  // asking for position 0 alone still fails when the grids cannot fill the declared size.
  for (const Case& c : cases) {
    const auto got = build_param_sweep_candidate_range(c.plan, c.universe, c.start, c.end);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error(), EngineError::parse(c.message));
  }
}

// ---------------------------------------------------------------------------
// Integer grids far beyond 2^53, where neighbouring integers convert to the
// same double and the listed values repeat.

// Pairs (k, m) with double(k) < double(m), by sorting the converted values.
u128 listed_pair_count(std::int64_t a1, std::int64_t a2, std::int64_t b1, std::int64_t b2) {
  std::vector<double> a, b;
  // The loop leaves from inside its body because a2 may be the largest 64-bit integer. A condition
  // k <= a2 would then always hold, and the increment would overflow.
  for (std::int64_t k = a1;; ++k) {
    a.push_back(static_cast<double>(k));
    if (k == a2) break;
  }
  for (std::int64_t k = b1;; ++k) {
    b.push_back(static_cast<double>(k));
    if (k == b2) break;
  }
  u128 n = 0;
  std::size_t below = 0;
  // The position in a only moves forward, since a later y is never smaller than the one before.
  // Repeated values are counted once per integer they came from: a = {1, 2, 3} and b = {2, 2, 4}
  // give 1 + 1 + 3 = 5.
  for (double y : b) {  // both ascending
    while (below < a.size() && a[below] < y) ++below;
    n += below;
  }
  return n;
}

// Counts the pairs through the grid code, as the counterpart of the listing above. An absent count
// would read as 0, so callers keep the product of the two range lengths below 2^128.
u128 pair_count(std::int64_t a1, std::int64_t a2, std::int64_t b1, std::int64_t b2) {
  const auto v = valid_combination_count({int_grid("fast", a1, a2), int_grid("slow", b1, b2)});
  return v.value_or(0);
}

TEST(IntegerGridCounts, MatchTheListedValues) {
  // The gap between neighbouring doubles grows at these powers of two: from 1 to 2 at 2^53, from 2
  // to 4 at 2^54 and from 512 to 1024 at 2^62. Ranges laid across them make one count deal with
  // two gap sizes at once.
  const std::int64_t two53 = std::int64_t{1} << 53;
  const std::int64_t two54 = std::int64_t{1} << 54;
  const std::int64_t two62 = std::int64_t{1} << 62;
  struct Case {
    std::int64_t a1, a2, b1, b2;
  };
  const std::vector<Case> cases = {
      {-20, 20, -5, 40},
      {two53 - 3000, two53 + 3000, two53 - 1000, two53 + 5000},
      {two54 - 100000, two54 + 100000, two54 - 50000, two54 + 150000},
      {two62 - 300000, two62 + 300000, two62 - 5000, two62 + 600000},
      {two62 + 10, two62 + 20, two62 + 15, two62 + 25},  // one bucket: nothing is below
      {kMax64 - 300000, kMax64, kMax64 - 2000, kMax64},
      {kMin64, kMin64 + 300000, kMin64, kMin64 + 5000},
      {-two53 - 3000, -two53 + 3000, -two53 - 4000, -two53 + 10},
      {-two62 - 200000, -two62 + 200000, -two62 - 1000, -two62 + 300000},
      {kMin64, kMin64 + 2000, kMax64 - 2000, kMax64},
      {kMax64 - 2000, kMax64, kMin64, kMin64 + 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text(pair_count(c.a1, c.a2, c.b1, c.b2)),
              to_text(listed_pair_count(c.a1, c.a2, c.b1, c.b2)))
        << c.a1 << ".." << c.a2 << " vs " << c.b1 << ".." << c.b2;
  }
}

// Counts over ranges too long to list: splitting either range must add up,
// mirroring both ranges must swap their roles, and the exact region has a
// closed form.
TEST(IntegerGridCounts, HugeRangesAreConsistent) {
  const std::int64_t two53 = std::int64_t{1} << 53;
  const u128 n = (static_cast<u128>(1) << 54) + 1;
  // Integers from -2^53 to 2^53 convert to distinct doubles, so the pairs are those of n ordered
  // values, n * (n - 1) / 2. For -1 to 1 that would be 3 * 2 / 2 = 3.
  EXPECT_EQ(to_text(pair_count(-two53, two53, -two53, two53)), to_text(n * (n - 1) / 2));

  std::mt19937_64 rng(20240611);
  // The smallest 64-bit integer is left out because the mirrored ranges negate the bounds, and its
  // negation does not fit. It also keeps a range below 2^64 values, so the product of two lengths
  // fits in 128 bits.
  std::uniform_int_distribution<std::int64_t> any(kMin64 + 1, kMax64);
  for (int i = 0; i < 300; ++i) {
    std::int64_t a1 = any(rng), a2 = any(rng), b1 = any(rng), b2 = any(rng);
    if (a1 > a2) std::swap(a1, a2);
    if (b1 > b2) std::swap(b1, b2);
    // A range of one value cannot be split, and its width of 0 would be a division by zero in the
    // remainder below.
    if (b1 == b2) continue;
    // The subtraction is unsigned because b2 - b1 can exceed the largest signed value when the
    // bounds have opposite signs.
    const std::uint64_t width = static_cast<std::uint64_t>(b2) - static_cast<std::uint64_t>(b1);
    // The cut lies between b1 and b2 - 1, so both parts hold at least one value and cut + 1 cannot
    // overflow. For 3 to 7 the width is 4 and the cut falls on 3 to 6.
    const auto cut = static_cast<std::int64_t>(static_cast<std::uint64_t>(b1) + rng() % width);
    const u128 whole = pair_count(a1, a2, b1, b2);
    EXPECT_EQ(to_text(whole),
              to_text(pair_count(a1, a2, b1, cut) + pair_count(a1, a2, cut + 1, b2)))
        << a1 << ".." << a2 << " vs " << b1 << ".." << cut << ".." << b2;
    // Rounding to double is symmetric about zero, so k is below m exactly when -m is below -k.
    // Negation also reverses a range, hence the swapped bounds.
    EXPECT_EQ(to_text(whole), to_text(pair_count(-b2, -b1, -a2, -a1)));
  }
}

TEST(IntegerGridCounts, SearchSkipsSharedBuckets) {
  // Near -2^63 the first 513 integers all convert to -2^63, so the first valid
  // slow digit for fast = -2^63 is 513. The universe (2^192 points) overflows,
  // so the batch falls back to the first valid sets in index order.
  const std::vector<ParamGrid> grids = {
      int_grid("fast", kMin64, kMax64), int_grid("slow", kMin64, kMax64),
      int_grid("smaLength", kMin64, kMax64), int_grid("rsiLength", 0, 10)};
  EXPECT_EQ(valid_combination_count(grids), std::nullopt);
  const std::vector<ParamSet> first = build_unique_variant_param_batch(grids, 3);
  const double low = -9223372036854775808.0;
  const double next = static_cast<double>(kMin64 + 513);
  // Doubles just above -2^63 are 1024 apart. An offset of 512 is a tie that rounds back to -2^63,
  // while 513 is past the middle and rounds up to the next double.
  EXPECT_EQ(next, low + 1024.0);
  std::vector<ParamSet> expected;
  // rsiLength is the fastest digit, so the first three valid sets differ there and keep the lowest
  // possible values elsewhere.
  for (double rsi : {0.0, 1.0, 2.0}) {
    expected.push_back({{"fast", low}, {"slow", next}, {"smaLength", low}, {"rsiLength", rsi}});
  }
  EXPECT_EQ(first, expected);
}

// ---------------------------------------------------------------------------
// Against brute force on small random universes.

struct Brute {
  u128 total = 0;
  std::vector<bool> valid;
  std::vector<std::optional<u128>> next;  // next[s]: first valid index >= s
};

// Enumerates the universe through params_for_cartesian_index and is_valid_combo. Tests built on it
// therefore check counting, searching and spreading against those two functions, not the two
// functions themselves. Memory grows with the number of points, so callers keep the grids small.
Brute brute(const std::vector<ParamGrid>& grids) {
  Brute b;
  b.total = 1;
  for (const ParamGrid& g : grids) b.total *= g.values.size();
  const auto t = static_cast<std::size_t>(b.total);
  b.valid.resize(t);
  for (std::size_t i = 0; i < t; ++i)
    b.valid[i] = is_valid_combo(params_for_cartesian_index(grids, i));
  // The extra last entry stays empty and lets the backward pass read next[i + 1] at the final
  // index. With validity no, yes, no the table becomes 1, 1, none, none.
  b.next.assign(t + 1, std::nullopt);
  for (std::size_t i = t; i-- > 0;) b.next[i] = b.valid[i] ? std::optional<u128>(i) : b.next[i + 1];
  return b;
}

// The spread written out over the brute-force primitives.
std::vector<u128> brute_spread(const Brute& b, u128 n) {
  std::set<u128> used;
  std::vector<u128> picks;
  // A single pick has no second end to spread towards; the divisor of 1 avoids a division by zero.
  const u128 d = n == 1 ? 1 : n - 1;
  for (u128 i = 0; i < n; ++i) {
    // Adding half the divisor rounds to the nearest index, with halves going up: three picks over
    // four points put the middle target at (3 + 1) / 2 = 2. The first target is 0 and, for two
    // picks or more, the last one is the final index.
    const u128 target = n == 1 ? 0 : (i * (b.total - 1) + d / 2) / d;
    std::optional<u128> pick;
    for (u128 s = target; s < b.total && !pick; ++s) {
      if (b.valid[static_cast<std::size_t>(s)] && !used.count(s)) pick = s;
    }
    // Reached with no pick when everything valid from the target upwards is taken. The search
    // restarts at the front and stops before the target, as the rest has been looked at already.
    for (u128 s = 0; s < target && !pick; ++s) {
      if (b.valid[static_cast<std::size_t>(s)] && !used.count(s)) pick = s;
    }
    if (pick) {
      used.insert(*pick);
      picks.push_back(*pick);
    }
  }
  return picks;
}

// Draws one grid near the anchor. Around 0 it is either a short list of quarter steps or up to
// five integers; near a large anchor it is an integer range that may be wide enough for neighbours
// to convert to the same double.
ParamGrid random_grid(std::mt19937_64& rng, std::string name, std::int64_t anchor) {
  const auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  if (anchor == 0 && pick(2) == 0) {
    // Quarter steps: halves test rounding away from zero.
    std::set<double> values;
    const std::int64_t count = 1 + pick(4);
    while (static_cast<std::int64_t>(values.size()) < count) {
      values.insert(static_cast<double>(pick(37) - 12) * 0.25);
    }
    return real_grid(std::move(name), std::vector<double>(values.begin(), values.end()));
  }
  // Far from 0 a span of 1100 covers one or two shared buckets.
  const std::int64_t span = anchor == 0 ? pick(5) : pick(2) * 1100 + pick(5);
  // Near the largest integer the span is subtracted first, so lo + span stays within range.
  // Elsewhere the start falls within 600 of the anchor on either side.
  const std::int64_t lo = anchor == kMax64 ? kMax64 - span - pick(1200) : anchor + pick(1200) - 600;
  return int_grid(std::move(name), lo, lo + span);
}

TEST(CandidateUniverse, AgreesWithBruteForce) {
  const std::vector<std::string> names = {"fast", "slow", "macdFast", "macdSlow", "rsiLength"};
  const std::vector<std::int64_t> anchors = {
      0, 0, 0, std::int64_t{1} << 53, std::int64_t{1} << 62, kMax64};
  // The fixed seed repeats the same sequence of draws, so an iteration number printed by a failure
  // can be found again.
  std::mt19937_64 rng(7);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const std::int64_t anchor = anchors[rng() % anchors.size()];
    // Shuffling and cutting to one to four names yields grids with slow ahead of fast, with other
    // grids between the two, or with half of a pair missing.
    std::vector<std::string> chosen = names;
    std::shuffle(chosen.begin(), chosen.end(), rng);
    chosen.resize(1 + rng() % 4);
    std::vector<ParamGrid> grids;
    for (const std::string& name : chosen) grids.push_back(random_grid(rng, name, anchor));
    u128 total = 1;
    for (const ParamGrid& g : grids) total *= g.values.size();
    // Bounds the work, as the checks below search from each start index and list the whole
    // universe for several counts.
    if (total > 3000) continue;

    const Brute b = brute(grids);
    const u128 valid_count = static_cast<u128>(std::count(b.valid.begin(), b.valid.end(), true));
    ASSERT_EQ(to_text(valid_combination_count(grids)), to_text(valid_count)) << iteration;
    // The last start equals the number of points, one past the final index, and must find nothing.
    for (u128 s = 0; s <= b.total; ++s) {
      const std::optional<u128> expected =
          s < b.total ? b.next[static_cast<std::size_t>(s)] : std::nullopt;
      ASSERT_EQ(to_text(next_valid_cartesian_index_at_or_after(grids, s)), to_text(expected))
          << iteration << " start " << to_text(s);
    }

    // Covers one pick, a few, about half, and the border between spreading and taking everything.
    // With no valid point, valid_count - 1 wraps to the largest unsigned value; it still selects
    // the take-everything branch, and the expected list is empty.
    for (u128 count : {u128{1}, u128{2}, u128{5}, valid_count / 2 + 1, valid_count - 1, valid_count,
                       valid_count + 1}) {
      if (count == 0) continue;
      const std::vector<ParamSet> batch =
          build_unique_variant_param_batch(grids, static_cast<std::uint64_t>(count));
      std::vector<u128> expected;
      // Once the count reaches the number of valid points there is nothing to choose, so the
      // expected batch is the valid indices in ascending order. Below that the expected order is
      // the order of the targets, which need not ascend after a wrap.
      if (valid_count <= count) {
        for (u128 i = 0; i < b.total; ++i) {
          if (b.valid[static_cast<std::size_t>(i)]) expected.push_back(i);
        }
      } else {
        expected = brute_spread(b, count);
      }
      ASSERT_EQ(batch.size(), expected.size()) << iteration;
      EXPECT_EQ(candidate_universe_length(grids, static_cast<std::uint64_t>(count)), batch.size())
          << iteration;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_TRUE(is_valid_combo(batch[i]));
        EXPECT_EQ(batch[i], params_for_cartesian_index(grids, expected[i])) << iteration;
      }
      EXPECT_EQ(std::set<u128>(expected.begin(), expected.end()).size(), expected.size());
    }
  }
}

// ---------------------------------------------------------------------------
// Against the builder the walk replaced, on collision-heavy universes. That
// builder searched forward over the used indices one by one, which costs time
// quadratic in the count once picks collide; here it runs on the brute-force
// table of valid indices.

struct U128Hash {
  std::size_t operator()(u128 v) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(v) ^
                                      static_cast<std::uint64_t>(v >> 64));
  }
};

// Gives the expected batch for collision-heavy grids: all valid sets in index order when the count
// covers them, otherwise one pick per target from the forward search. The result keeps pick order,
// so the comparison also checks positions.
std::vector<ParamSet> forward_search_batch(const std::vector<ParamGrid>& grids,
                                           std::uint64_t count) {
  const Brute b = brute(grids);
  const auto valid = std::count(b.valid.begin(), b.valid.end(), true);
  if (count == 0 || valid == 0) return {};
  std::vector<ParamSet> out;
  const auto next_valid = [&](u128 from) -> std::optional<u128> {
    return from < b.total ? b.next[static_cast<std::size_t>(from)] : std::nullopt;
  };
  if (static_cast<std::uint64_t>(valid) <= count) {
    for (auto s = next_valid(0); s; s = next_valid(*s + 1)) {
      out.push_back(params_for_cartesian_index(grids, *s));
    }
    return out;
  }
  const std::uint64_t n = count;
  std::unordered_set<u128, U128Hash> used;
  // Finds the first valid index from the start that is not taken. The bound is exclusive, and an
  // empty bound means the end of the universe.
  const auto next_unused = [&](u128 from, std::optional<u128> bound) -> std::optional<u128> {
    std::optional<u128> s = next_valid(from);
    while (s && (!bound || *s < *bound) && used.contains(*s)) s = next_valid(*s + 1);
    if (s && bound && *s >= *bound) return std::nullopt;
    return s;
  };
  const u128 d = n == 1 ? 1 : n - 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    const u128 target = n == 1 ? 0 : (static_cast<u128>(i) * (b.total - 1) + d / 2) / d;
    std::optional<u128> pick = next_unused(target, std::nullopt);
    // The wrapped search is bounded by the target because the first search has shown that nothing
    // free remains at or above it. A target of 0 has nothing below it to search.
    if (!pick && target != 0) pick = next_unused(0, target);
    if (!pick) continue;
    used.insert(*pick);
    out.push_back(params_for_cartesian_index(grids, *pick));
  }
  // Fills up from the front if picks are missing. With more valid points than n each target finds
  // one, so out already holds n sets here and the loop adds none.
  for (auto s = next_valid(0); s && out.size() < n; s = next_valid(*s + 1)) {
    if (used.insert(*s).second) out.push_back(params_for_cartesian_index(grids, *s));
  }
  return out;
}

// `count` binary grids named after the first canonical names: fast and slow
// come first, so the valid points (fast 0, slow 1) are one block of a quarter
// of the universe and every target before it collides at its start.
std::vector<ParamGrid> binary_grids(std::size_t count) {
  std::vector<ParamGrid> grids;
  for (std::size_t k = 0; k < count; ++k)
    grids.push_back(int_grid(std::string(sweep_detail::kCanonicalNames[k]), 0, 1));
  return grids;
}

TEST(CandidateUniverse, AgreesWithTheForwardSearchOnCollisions) {
  const std::vector<double> halves = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5};
  struct Case {
    const char* name;
    std::vector<ParamGrid> grids;
    std::vector<std::uint64_t> counts;
  };
  // Several counts sit one below the number of valid points, the largest that still spreads and so
  // the one with the most collisions. For 1 to 60 there are 60 * 59 / 2 = 1770 pairs, hence 1769;
  // "both rules" has 28 * 2 * 28 = 1568, hence 1567; "far digits" has 78 * 2 * 3 = 468, hence 467.
  const std::vector<Case> cases = {
      // Valid pairs thin out as fast grows: late targets wrap to the front.
      {"fast/slow 1..60", {int_grid("fast", 1, 60), int_grid("slow", 1, 60)}, {1769, 1760, 900, 3}},
      // One of the series, where the forward search took a second.
      {"fast/slow 1..100", {int_grid("fast", 1, 100), int_grid("slow", 1, 100)}, {4925}},
      {"binary 12", binary_grids(12), {1023, 600, 257}},
      {"binary 14", binary_grids(14), {3000}},
      {"both rules",
       {int_grid("fast", 1, 8), int_grid("slow", 1, 8), int_grid("rsiLength", 2, 3),
        int_grid("macdFast", 1, 8), int_grid("macdSlow", 1, 8)},
       {1567, 1000, 400}},
      // Halves round away from zero, so several values share a rounded value.
      {"halves", {real_grid("fast", halves), real_grid("slow", halves)}, {54, 40, 20}},
      // Rules over grids out of canonical order and apart from each other.
      {"slow first",
       {int_grid("slow", 1, 25), int_grid("rsiLength", 1, 3), int_grid("fast", 1, 25)},
       {899, 600}},
      {"far digits",
       {int_grid("macdSlow", 0, 5), int_grid("fast", 0, 12), int_grid("rsiLength", 0, 1),
        int_grid("macdFast", 3, 8), int_grid("slow", 0, 12)},
       {467, 300}},
  };
  for (const Case& c : cases) {
    const auto valid = valid_combination_count(c.grids);
    ASSERT_TRUE(valid.has_value()) << c.name;
    for (const std::uint64_t count : c.counts) {
      // At or above the number of valid points both builders would list everything in index order,
      // and the case would no longer test the spread.
      ASSERT_LT(count, *valid) << c.name << ": the spread needs fewer than the valid points";
      const std::vector<ParamSet> expected = forward_search_batch(c.grids, count);
      const std::vector<ParamSet> got = build_unique_variant_param_batch(c.grids, count);
      ASSERT_EQ(got.size(), expected.size()) << c.name << " count " << count;
      EXPECT_EQ(candidate_universe_length(c.grids, count), count) << c.name;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i], expected[i]) << c.name << " count " << count << " position " << i;
      }
    }
  }
}

// A range is the slice of the batch at its positions, and a universe one set
// short of the count fails with the count the walk reached.
TEST(CandidateUniverse, RangesAreCutFromTheWalk) {
  const TilvarScriptPlan pair = plan_with({int_spec("fast", 1, 60), int_spec("slow", 1, 60)});
  // The grids repeat the bounds of the plan by hand; the two must stay equal for the positions to
  // match.
  const std::vector<ParamSet> all =
      build_unique_variant_param_batch({int_grid("fast", 1, 60), int_grid("slow", 1, 60)}, 1760);
  ASSERT_EQ(all.size(), 1760u);
  const auto range = build_param_sweep_candidate_range(pair, 1760, 1500, 1760);
  ASSERT_TRUE(range.has_value()) << range.error().render();
  ASSERT_EQ(range->size(), 260u);
  for (std::size_t i = 0; i < range->size(); ++i) {
    EXPECT_EQ((*range)[i].index, 1500 + i);
    EXPECT_EQ((*range)[i].params, all[1500 + i]) << i;
  }
  const auto short_by_one = build_param_sweep_candidate_range(pair, 1771, 0, 1);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(short_by_one.error(),
            EngineError::parse("candidate universe materialized 1770 of 1771 declared candidates"));

  // The walk of a range gives the built range, one candidate at a time.
  auto walked = walk_param_sweep_candidate_range(pair, 1760, 1500, 1760);
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(walked->size(), 260u);
  // The candidate starts with a foreign index and more parameters than the walk yields, so the
  // comparison fails if next leaves anything of the old contents behind.
  Candidate c{.index = 99, .params = {{"leftover", 1.0}, {"sets", 2.0}, {"longer", 3.0}}};
  for (std::size_t i = 0; i < range->size(); ++i) {
    ASSERT_TRUE(walked->next(c));
    EXPECT_EQ(c, (*range)[i]) << i;
  }
  EXPECT_FALSE(walked->next(c));
  // A finished walk stays finished: asking again gives the same answer.
  EXPECT_FALSE(walked->next(c));
}

// Beyond 2^128 points the universe is walked in index order, and its length
// is still known from the grids: here one (fast, slow) pair is valid.
TEST(CandidateUniverse, LengthBeyondTwoTo128) {
  // The slow range ends at 1 and fast starts at 0, which leaves (0, 1) as the one valid pair. With
  // ten values of smaLength that makes 10 valid sets among about 10 * 2^126 points.
  const std::vector<ParamGrid> grids = {int_grid("fast", 0, kMax64), int_grid("slow", kMin64, 1),
                                        int_grid("smaLength", 1, 10)};
  ASSERT_FALSE(valid_combination_count(grids).has_value());
  // The counts lie below, at and above the 10 valid sets, so the last walk has to end early.
  for (const std::uint64_t count : {std::uint64_t{3}, std::uint64_t{10}, std::uint64_t{25}}) {
    CandidateUniverseWalk walk(grids, count);
    while (walk.advance()) {
    }
    EXPECT_EQ(walk.produced(), std::min<std::uint64_t>(count, 10));
    EXPECT_EQ(candidate_universe_length(grids, count), walk.produced());
  }
  // The largest slow value equals the smallest fast value, and equal values are not valid, so the
  // length is 0 whatever the count.
  EXPECT_EQ(candidate_universe_length({int_grid("fast", 5, 9), int_grid("slow", 1, 5)}, 4), 0u);
}

// ---------------------------------------------------------------------------
// Universes far beyond 2^64 points

TEST(CandidateUniverse, HugeUniverseWithBothRules) {
  const TilvarScriptPlan plan = plan_with({
      int_spec("fast", 1, 1e9),
      int_spec("slow", 1, 1e9),
      int_spec("macdFast", 1, 1e6),
      int_spec("macdSlow", 1, 1e6),
      int_spec("rsiLength", 2, 1e4),
      ParamSpec{"rsiThreshold", 20, 40, 30, false},
  });
  const auto got = build_param_sweep_candidate_range(plan, 100, 0, 100);
  ASSERT_TRUE(got.has_value()) << got.error().render();
  ASSERT_EQ(got->size(), 100u);
  std::set<ParamSet> distinct;
  for (const Candidate& c : *got) {
    EXPECT_TRUE(is_valid_combo(c.params));
    distinct.insert(c.params);
  }
  EXPECT_EQ(distinct.size(), 100u);
  // Index 0 has fast equal to slow and macdFast equal to macdSlow, so it is invalid. The first
  // pick moves up to the nearest valid index, which raises slow and macdSlow to 2 and leaves the
  // rest at their minimum.
  EXPECT_EQ((*got)[0].params, (ParamSet{{"fast", 1},
                                        {"slow", 2},
                                        {"rsiLength", 2},
                                        {"rsiThreshold", 20},
                                        {"macdFast", 1},
                                        {"macdSlow", 2}}));
}

// floor((i * (T - 1) + floor(D / 2)) / D) in 192-bit arithmetic, D small.
u128 wide_target(u128 i, u128 last, std::uint64_t d) {
  const auto lo = static_cast<std::uint64_t>(last);
  const auto hi = static_cast<std::uint64_t>(last >> 64);
  const u128 p0 = static_cast<u128>(lo) * i;
  const u128 p1 = static_cast<u128>(hi) * i + (p0 >> 64);
  std::uint64_t limbs[3] = {static_cast<std::uint64_t>(p1 >> 64), static_cast<std::uint64_t>(p1),
                            static_cast<std::uint64_t>(p0)};
  const std::uint64_t half = d / 2;
  limbs[2] += half;
  // An unsigned sum smaller than its addend has wrapped, so a carry goes into the middle limb, and
  // on into the top one if that wraps to 0 as well.
  if (limbs[2] < half && ++limbs[1] == 0) ++limbs[0];
  u128 rem = 0;
  std::uint64_t q[3];
  for (int k = 0; k < 3; ++k) {
    // Long division in base 2^64. The remainder is below d, so the shifted value fits in 128 bits
    // and its quotient fits in one limb.
    const u128 cur = (rem << 64) | limbs[k];
    q[k] = static_cast<std::uint64_t>(cur / d);
    rem = cur % d;
  }
  // The top quotient limb is dropped: with i at most d the quotient is below 2^128, so that limb
  // is 0.
  return (static_cast<u128>(q[1]) << 64) | q[2];
}

TEST(CandidateUniverse, SpreadTargetsAreExactNearTwoTo128) {
  // T = (2^64 - 1)^2: i * (T - 1) overflows 128 bits for every i > 1.
  const std::vector<ParamGrid> grids = {int_grid("smaLength", kMin64, kMax64 - 1),
                                        int_grid("emaLength", kMin64, kMax64 - 1)};
  const u128 side = (static_cast<u128>(1) << 64) - 1;
  const u128 last = side * side - 1;
  const std::vector<ParamSet> batch = build_unique_variant_param_batch(grids, 100);
  ASSERT_EQ(batch.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) {
    EXPECT_EQ(batch[i], params_for_cartesian_index(grids, wide_target(i, last, 99))) << i;
  }
  EXPECT_EQ(batch[99], params_for_cartesian_index(grids, last));
}

}  // namespace
}  // namespace tilvarscript_cuda_engine

namespace tilvarscript_cuda_engine {
namespace {

// A walk that takes every valid set goes straight to any position, and from
// there gives exactly what walking from the start gives; a spread walk gets
// there by walking. Grids with both rules, halves that round together, rules
// whose partner comes first, and free grids between them.
TEST(CandidateUniverse, SkippingToAPositionGivesTheWalkedSets) {
  const std::vector<double> halves = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5};
  const std::vector<std::vector<ParamGrid>> universes = {
      {int_grid("fast", 1, 12), int_grid("slow", 2, 15)},
      {int_grid("slow", 1, 9), int_grid("rsiLength", 2, 4), int_grid("fast", 1, 9)},
      {real_grid("fast", halves), real_grid("slow", halves), int_grid("smaLength", 1, 3)},
      {int_grid("macdFast", 1, 6), int_grid("fast", 3, 8), int_grid("macdSlow", 2, 7),
       int_grid("slow", 4, 11)},
      {int_grid("rsiLength", 2, 30)},
  };
  for (const std::vector<ParamGrid>& grids : universes) {
    const std::uint64_t valid = static_cast<std::uint64_t>(*valid_combination_count(grids));
    for (const std::uint64_t count : {valid, valid / 3}) {  // every set, then a spread
      std::vector<ParamSet> walked;
      CandidateUniverseWalk whole(grids, count);
      while (whole.advance()) walked.push_back(whole.current());
      for (std::uint64_t start = 0; start <= walked.size(); ++start) {
        CandidateUniverseWalk skipped(grids, count);
        skipped.skip_to(start);
        ASSERT_EQ(skipped.produced(), start) << grids.front().name << " " << count;
        for (std::uint64_t i = start; i < walked.size(); ++i) {
          ASSERT_TRUE(skipped.advance()) << start << " " << i;
          ASSERT_EQ(skipped.current(), walked[i]) << grids.front().name << " " << start << " " << i;
          ASSERT_EQ(skipped.produced(), i + 1);
        }
        EXPECT_FALSE(skipped.advance()) << start;
      }
    }
  }
}

}  // namespace
}  // namespace tilvarscript_cuda_engine
