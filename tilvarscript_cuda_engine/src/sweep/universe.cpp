// The candidate universe: validity, counting, the mixed-radix Cartesian index,
// the pruned digit search, and the batch and candidate ranges cut from the walk
// of the universe (universe_walk.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace sweep_detail {
namespace {

// Treats a parameter sweep as a mixed-radix number: each grid is one digit, the first the most
// significant, and crossover rules reject tuples whose low value does not round strictly below its
// high value. The digit search turns each rule into an interval of digits through the
// rounded-value counts, so invalid stretches are skipped without being visited. Counting
// multiplies the sizes of unpaired grids by each rule's valid pairs. A candidate range selects the
// parameters, builds their grids, compares the resulting length with the declared size, and only
// then advances a walk to its start.
constexpr std::string_view kRangeOutsideUniverse =
    "candidate range is outside the declared sweep universe";
constexpr std::string_view kNoSweepParameter =
    "candidate range requires at least one sweep parameter";

std::string materialized_message(std::uint64_t built, std::uint64_t declared) {
  return "candidate universe materialized " + std::to_string(built) + " of " +
         std::to_string(declared) + " declared candidates";
}

// The crossover rules, the lower-rounding name first.
struct Rule {
  // grid_position compares these exactly, so they must be spelled as in the canonical table.
  std::string_view low;
  std::string_view high;
};
// No name appears in two rules. The counting functions multiply the rules' pair counts
// independently, and the digit search relies on the same independence, so a rule sharing a name
// with another would break both.
constexpr Rule kRules[] = {{"fast", "slow"}, {"macdFast", "macdSlow"}};

// Limits only the up-front reservation, so a huge requested count does not allocate at once; the
// vectors can still grow past it.
constexpr std::size_t kOutputReserveCap = 65'536;

std::optional<std::size_t> grid_position(const std::vector<ParamGrid>& grids,
                                         std::string_view name) {
  for (std::size_t i = 0; i < grids.size(); ++i) {
    if (grids[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<u128> digits_of(const std::vector<ParamGrid>& grids, u128 index) {
  std::vector<u128> sizes;
  sizes.reserve(grids.size());
  for (const ParamGrid& g : grids) sizes.push_back(g.values.size());
  std::vector<u128> digits(grids.size(), 0);
  split_index(sizes, index, digits);
  return digits;
}

// Inverse of split_index, most significant digit first: sizes {3, 4} with digits {2, 1} give 2,
// then 2 * 4 + 1 = 9.
std::optional<u128> index_of(const std::vector<u128>& sizes, const std::vector<u128>& digits) {
  u128 index = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    if (!checked_mul(index, sizes[k], index)) return std::nullopt;
    if (!checked_add(index, digits[k], index)) return std::nullopt;
  }
  return index;
}

// The digit interval [lo, hi) of position k that passes every rule against the
// digits already chosen (positions below k) and, for a partner still to come,
// against the best value the partner's grid offers.
std::pair<u128, u128> acceptable_digits(const DigitSearch& s, std::size_t k) {
  // For fast {5, 10, 20} and slow {10, 15}, fast is bounded by slow's maximum 15, giving digits
  // [0, 2). Once 10 is chosen, slow must skip its one value that is at most 10, giving [1, 2).
  const ParamValues& values = (*s.grids)[k].values;
  u128 lo = 0;
  u128 hi = s.sizes[k];
  for (const Constraint& c : s.constraints) {
    if (c.low == k) {
      // An unchosen partner contributes its most favourable value, so each digit let through still
      // leaves that partner at least one valid choice.
      const double bound = c.high < k ? s.rounded[c.high] : s.max_round[c.high];
      hi = std::min(hi, count_rounded_below(values, bound));
    } else if (c.high == k) {
      const double bound = c.low < k ? s.rounded[c.low] : s.min_round[c.low];
      // Counting "at most" and not "below" drops equal rounded values, because the rules are
      // strict.
      lo = std::max(lo, count_rounded_at_most(values, bound));
    }
  }
  // lo may reach or pass hi, which means that no digit fits.
  return {lo, hi};
}

}  // namespace

void write_set_of_digits(const std::vector<ParamGrid>& grids, const std::vector<u128>& digits,
                         ParamSet& set) {
  // Also drops pairs left over from a longer set, so nothing stale survives reuse.
  set.resize(grids.size());
  for (std::size_t k = 0; k < grids.size(); ++k) {
    set[k].first.assign(grids[k].name);
    set[k].second = grids[k].values.at(digits[k]);
  }
}

ParamSet set_of_digits(const std::vector<ParamGrid>& grids, const std::vector<u128>& digits) {
  ParamSet set;
  write_set_of_digits(grids, digits, set);
  return set;
}

// The builtin stores the wrapped product even when it overflows, so `out` is meaningless after
// false. The operands are taken by value, which lets callers pass the same variable as input and
// output.
bool checked_mul(u128 a, u128 b, u128& out) { return !__builtin_mul_overflow(a, b, &out); }

bool checked_add(u128 a, u128 b, u128& out) {
  out = a + b;
  // Unsigned addition wraps, and a wrapped sum is smaller than either operand.
  return out >= a;
}

std::optional<u128> cartesian_size(const std::vector<ParamGrid>& grids) {
  // Looking for empty grids first makes the answer 0 even where multiplying the other sizes would
  // overflow.
  for (const ParamGrid& g : grids) {
    if (g.values.empty()) return 0;
  }
  u128 total = 1;
  for (const ParamGrid& g : grids) {
    if (!checked_mul(total, g.values.size(), total)) return std::nullopt;
  }
  return total;
}

std::vector<Constraint> grid_constraints(const std::vector<ParamGrid>& grids) {
  std::vector<Constraint> out;
  for (const Rule& rule : kRules) {
    const auto low = grid_position(grids, rule.low);
    const auto high = grid_position(grids, rule.high);
    // A rule with only one of its grids present is dropped, leaving that grid unconstrained.
    if (low && high) out.push_back({*low, *high});
  }
  return out;
}

bool prepare_digit_search(const std::vector<ParamGrid>& grids, DigitSearch& search) {
  // Only the address is kept, so the grids must outlive the search.
  search.grids = &grids;
  search.constraints = grid_constraints(grids);
  search.start.assign(grids.size(), 0);
  search.digits.assign(grids.size(), 0);
  search.rounded.assign(grids.size(), 0.0);
  search.min_round.assign(grids.size(), 0.0);
  search.max_round.assign(grids.size(), 0.0);
  search.sizes.assign(grids.size(), 0);
  for (std::size_t k = 0; k < grids.size(); ++k) {
    search.sizes[k] = grids[k].values.size();
    // Reads the grid's first value, which is why callers must rule out empty grids beforehand.
    search.min_round[k] = min_rounded(grids[k].values);
    search.max_round[k] = max_rounded(grids[k].values);
  }
  for (const Constraint& c : search.constraints) {
    // The smallest low against the largest high is the easiest pair to satisfy; if it fails, all
    // pairs do. The negated form also treats NaN as having no valid pair.
    if (!(search.min_round[c.low] < search.max_round[c.high])) return false;
  }
  return true;
}

// Every digit of the acceptable interval passes the rules at position k, so the
// interval replaces a digit-by-digit scan. The rules involve disjoint grids and
// prepare_digit_search has checked that each has a valid pair, so an untight
// search below k always succeeds: the loop runs at most twice per position.
bool find_first_valid_digits(DigitSearch& search, std::size_t k, bool tight) {
  const std::vector<ParamGrid>& grids = *search.grids;
  if (k == grids.size()) return true;
  // Tight means that the digits chosen so far equal those of `start`, so this one may not go below
  // its start digit. Once an earlier digit is larger, the rest begin again from 0.
  const u128 lowest = tight ? search.start[k] : 0;
  if (lowest >= search.sizes[k]) return false;
  const auto [lo, hi] = acceptable_digits(search, k);
  // With fast {5, 10, 20}, slow {10, 15} and start {1, 0}, fast keeps digit 1 and slow is lifted
  // to digit 1, giving {1, 1}. If the tight branch finds nothing deeper, the next digit is tried
  // untight.
  for (u128 d = std::max(lowest, lo); d < hi; ++d) {
    search.digits[k] = d;
    // Must be stored before the recursion, because acceptable_digits reads it when the partner's
    // position comes up.
    search.rounded[k] = std::round(grids[k].values.at(d));
    if (find_first_valid_digits(search, k + 1, tight && d == search.start[k])) return true;
  }
  return false;
}

void split_index(const std::vector<u128>& sizes, u128 index, std::vector<u128>& digits) {
  // Digits are peeled off from the last grid: sizes {3, 4} and index 9 give 9 % 4 = 1, then 2 % 3
  // = 2, so {2, 1}. No size may be zero.
  std::size_t k = sizes.size();
  // Most universes fit 64 bits, where division is much cheaper.
  for (; k-- > 0 && (index >> 64) != 0;) {
    digits[k] = index % sizes[k];
    index /= sizes[k];
  }
  // The loop test decrements k even when it ends the loop, so k wraps to the maximum once all
  // positions are filled.
  if (k == static_cast<std::size_t>(-1)) return;
  auto narrow = static_cast<std::uint64_t>(index);
  // Undoes the decrement of the failed test, so the position at which the wide loop stopped is
  // handled here.
  for (++k; k-- > 0;) {
    if ((sizes[k] >> 64) != 0) {  // a grid of 2^64 values: the rest of the index is its digit
      digits[k] = narrow;
      narrow = 0;
      continue;
    }
    const auto radix = static_cast<std::uint64_t>(sizes[k]);
    digits[k] = narrow % radix;
    narrow /= radix;
  }
}

ValidIndexSearch::ValidIndexSearch(const std::vector<ParamGrid>& grids)
    : total_(cartesian_size(grids)) {
  // The order of the tests matters: overflow and empty grids are excluded before
  // prepare_digit_search reads the grids' ends. When the size overflows, at_or_after finds nothing
  // for any start.
  any_valid_ = total_ && *total_ != 0 && prepare_digit_search(grids, search_);
}

std::optional<u128> ValidIndexSearch::at_or_after(u128 start) {
  // A start past the end must stop here, since split_index would silently wrap it to a smaller
  // index.
  if (!any_valid_ || start >= *total_) return std::nullopt;
  if (search_.constraints.empty()) return start;
  // Overwrites the shared search state, so one object cannot serve concurrent calls.
  split_index(search_.sizes, start, search_.start);
  // Most starts of a walk are valid themselves, and then the search would find
  // them digit by digit.
  const std::vector<ParamGrid>& grids = *search_.grids;
  const auto rounded_at = [&](std::size_t k) {
    return std::round(grids[k].values.at(search_.start[k]));
  };
  if (std::all_of(search_.constraints.begin(), search_.constraints.end(),
                  [&](const Constraint& c) { return rounded_at(c.low) < rounded_at(c.high); })) {
    return start;
  }
  if (!find_first_valid_digits(search_, 0, true)) return std::nullopt;
  // Each digit is below its grid's size and the total fits 128 bits, so this cannot overflow.
  return index_of(search_.sizes, search_.digits);
}

}  // namespace sweep_detail

using sweep_detail::checked_add;
using sweep_detail::checked_mul;

bool is_valid_combo(const ParamSet& set) {
  for (const sweep_detail::Rule& rule : sweep_detail::kRules) {
    const auto low = sweep_detail::find_param(set, rule.low);
    const auto high = sweep_detail::find_param(set, rule.high);
    // Rounded values must differ: 9.6 and 10.4 both round to 10 and are rejected. NaN fails the
    // comparison too, while a set lacking either name passes the rule.
    if (low && high && !(std::round(*high) > std::round(*low))) return false;
  }
  return true;
}

std::optional<u128> valid_combination_count(const std::vector<ParamGrid>& grids) {
  const auto size = sweep_detail::cartesian_size(grids);
  if (!size) return std::nullopt;
  u128 total = *size;
  // Returning here keeps an empty grid from producing a zero divisor below.
  if (total == 0) return 0;
  for (const sweep_detail::Constraint& c : sweep_detail::grid_constraints(grids)) {
    const ParamValues& low = grids[c.low].values;
    const ParamValues& high = grids[c.high].values;
    // Both sizes divide the universe size, which fits, so their product does.
    const u128 pair_space = low.size() * high.size();
    const u128 valid_pairs = sweep_detail::count_rounded_less_pairs(low, high);
    // Swaps the pair's full share for its valid pairs. With fast {5, 10, 20}, slow {10, 15} and a
    // free grid of 4, the total goes from 24 to 24 / 6 * 3 = 12. The division is exact because the
    // rules use separate grids, and it comes first to keep the intermediate small.
    if (!checked_mul(total / pair_space, valid_pairs, total)) return std::nullopt;
  }
  return total;
}

ParamSet params_for_cartesian_index(const std::vector<ParamGrid>& grids, u128 index) {
  for (const ParamGrid& g : grids) {
    // An empty grid would make split_index divide by zero. An index past the universe is not
    // rejected but wraps: with sizes {3, 4}, index 13 gives the same set as index 1.
    if (g.values.empty()) return {};
  }
  return sweep_detail::set_of_digits(grids, sweep_detail::digits_of(grids, index));
}

std::optional<u128> next_valid_cartesian_index_at_or_after(const std::vector<ParamGrid>& grids,
                                                           u128 start) {
  return sweep_detail::ValidIndexSearch(grids).at_or_after(start);
}

std::vector<ParamSet> collect_variant_params(const std::vector<ParamGrid>& grids,
                                             std::uint64_t limit) {
  std::vector<ParamSet> out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, sweep_detail::kOutputReserveCap)));
  // The walk yields ascending index order, so the last grid varies fastest, and it needs no total
  // that fits 128 bits.
  sweep_detail::InOrderWalk walk(grids, limit);
  while (const std::vector<u128>* digits = walk.next()) {
    out.push_back(sweep_detail::set_of_digits(grids, *digits));
  }
  return out;
}

std::vector<ParamSet> build_unique_variant_param_batch(const std::vector<ParamGrid>& grids,
                                                       std::uint64_t count) {
  std::vector<ParamSet> out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(count, sweep_detail::kOutputReserveCap)));
  // The walk decides the order and may end early, so fewer than `count` sets can come back.
  CandidateUniverseWalk walk(grids, count);
  while (walk.advance()) out.push_back(walk.current());
  return out;
}

std::uint64_t candidate_universe_length(const std::vector<ParamGrid>& grids, std::uint64_t count) {
  // The rules pair disjoint grids, so the valid sets are the product of the
  // free grids' sizes and each rule's valid pairs. The product saturates: once
  // it passes `count`, the walk stops at `count`.
  for (const ParamGrid& g : grids) {
    if (g.values.empty()) return 0;
  }
  std::vector<bool> paired(grids.size(), false);
  u128 valid = 1;
  const auto times = [&](u128 factor) {
    // checked_mul has already stored the wrapped product, so it is replaced by the maximum. A
    // later factor of 0 still brings the result to 0.
    if (!checked_mul(valid, factor, valid)) valid = ~u128{0};
  };
  for (const sweep_detail::Constraint& c : sweep_detail::grid_constraints(grids)) {
    paired[c.low] = paired[c.high] = true;
    times(sweep_detail::count_rounded_less_pairs(grids[c.low].values, grids[c.high].values));
  }
  for (std::size_t k = 0; k < grids.size(); ++k) {
    if (!paired[k]) times(grids[k].values.size());
  }
  // The smaller of the two, so the narrowing cast loses nothing: 12 valid sets give 10 for a count
  // of 10 and 12 for a count of 20.
  return valid < count ? static_cast<std::uint64_t>(valid) : count;
}

bool CandidateRangeWalk::next(Candidate& candidate) {
  // The range test comes first so that the walk is not advanced beyond the range. On false, the
  // candidate is left untouched.
  if (walk_.produced() - first_ >= size() || !walk_.advance()) return false;
  // Indices are zero-based positions in the walk, not Cartesian indices: once the first candidate
  // is produced, its index is 0.
  candidate.index = walk_.produced() - 1;
  walk_.current(candidate.params);
  return true;
}

EngineResult<CandidateRangeWalk> walk_param_sweep_candidate_range(const TilvarScriptPlan& plan,
                                                                  std::uint64_t universe_size,
                                                                  std::uint64_t start,
                                                                  std::uint64_t end) {
  if (!(end <= universe_size && universe_size > 0 && start < end)) {
    return tl::unexpected(EngineError::parse(std::string(sweep_detail::kRangeOutsideUniverse)));
  }
  const std::vector<ParamSpec> specs = select_sweep_params(plan);
  if (specs.empty()) {
    return tl::unexpected(EngineError::parse(std::string(sweep_detail::kNoSweepParameter)));
  }
  std::vector<ParamGrid> grids;
  grids.reserve(specs.size());
  for (const ParamSpec& spec : specs) grids.push_back({spec.name, param_values(spec)});
  // A universe shorter than declared is refused whatever the range, and is
  // known without walking it.
  const std::uint64_t length = candidate_universe_length(grids, universe_size);
  if (length != universe_size) {
    return tl::unexpected(
        EngineError::parse(sweep_detail::materialized_message(length, universe_size)));
  }
  CandidateUniverseWalk walk(std::move(grids), universe_size);
  walk.skip_to(start);
  return CandidateRangeWalk(std::move(walk), start, end);
}

EngineResult<std::vector<Candidate>> build_param_sweep_candidate_range(const TilvarScriptPlan& plan,
                                                                       std::uint64_t universe_size,
                                                                       std::uint64_t start,
                                                                       std::uint64_t end) {
  auto range = walk_param_sweep_candidate_range(plan, universe_size, start, end);
  if (!range) return tl::unexpected(std::move(range.error()));
  // Holds the whole range in memory at once; walk_param_sweep_candidate_range serves callers that
  // can take one candidate at a time.
  std::vector<Candidate> candidates(static_cast<std::size_t>(range->size()));
  std::size_t built = 0;
  while (built < candidates.size() && range->next(candidates[built])) ++built;
  // A partial list is never returned; the error reports the position reached, start + built.
  if (built != candidates.size()) {
    // The walk fell short of the length its grids promise.
    return tl::unexpected(
        EngineError::parse(sweep_detail::materialized_message(start + built, universe_size)));
  }
  return candidates;
}

}  // namespace tilvarscript_cuda_engine
