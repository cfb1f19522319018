// The candidate universe: validity, counting, the mixed-radix Cartesian index,
// the pruned digit search and the even spread of candidates over the index.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace sweep_detail {
namespace {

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
  std::string_view low;
  std::string_view high;
};
constexpr Rule kRules[] = {{"fast", "slow"}, {"macdFast", "macdSlow"}};

constexpr std::size_t kUsedSetReserveCap = 1'000'000;
constexpr std::size_t kOutputReserveCap = 65'536;

std::optional<std::size_t> grid_position(const std::vector<ParamGrid>& grids,
                                         std::string_view name) {
  for (std::size_t i = 0; i < grids.size(); ++i) {
    if (grids[i].name == name) return i;
  }
  return std::nullopt;
}

struct U128Hash {
  std::size_t operator()(u128 v) const noexcept {
    const auto lo = static_cast<std::uint64_t>(v);
    const auto hi = static_cast<std::uint64_t>(v >> 64);
    return std::hash<std::uint64_t>{}(lo ^ (hi * 0x9e3779b97f4a7c15ULL));
  }
};

// Membership only: iteration order of this set never reaches the output.
using UsedIndices = std::unordered_set<u128, U128Hash>;

std::vector<u128> digits_of(const std::vector<ParamGrid>& grids, u128 index) {
  std::vector<u128> digits(grids.size(), 0);
  for (std::size_t k = grids.size(); k-- > 0;) {
    const u128 radix = grids[k].values.size();
    digits[k] = index % radix;
    index /= radix;
  }
  return digits;
}

std::optional<u128> index_of(const std::vector<ParamGrid>& grids, const std::vector<u128>& digits) {
  u128 index = 0;
  for (std::size_t k = 0; k < grids.size(); ++k) {
    if (!checked_mul(index, grids[k].values.size(), index)) return std::nullopt;
    if (!checked_add(index, digits[k], index)) return std::nullopt;
  }
  return index;
}

ParamSet set_of_digits(const std::vector<ParamGrid>& grids, const std::vector<u128>& digits) {
  ParamSet set;
  set.reserve(grids.size());
  for (std::size_t k = 0; k < grids.size(); ++k) {
    set.emplace_back(grids[k].name, grids[k].values.at(digits[k]));
  }
  return set;
}

// The digit interval [lo, hi) of position k that passes every rule against the
// digits already chosen (positions below k) and, for a partner still to come,
// against the best value the partner's grid offers.
std::pair<u128, u128> acceptable_digits(const DigitSearch& s, std::size_t k) {
  const ParamValues& values = (*s.grids)[k].values;
  u128 lo = 0;
  u128 hi = values.size();
  for (const Constraint& c : s.constraints) {
    if (c.low == k) {
      const double bound = c.high < k ? s.rounded[c.high] : s.max_round[c.high];
      hi = std::min(hi, count_rounded_below(values, bound));
    } else if (c.high == k) {
      const double bound = c.low < k ? s.rounded[c.low] : s.min_round[c.low];
      lo = std::max(lo, count_rounded_at_most(values, bound));
    }
  }
  return {lo, hi};
}

}  // namespace

bool checked_mul(u128 a, u128 b, u128& out) {
  if (a != 0 && b > static_cast<u128>(-1) / a) return false;
  out = a * b;
  return true;
}

bool checked_add(u128 a, u128 b, u128& out) {
  out = a + b;
  return out >= a;
}

std::optional<u128> cartesian_size(const std::vector<ParamGrid>& grids) {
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
    if (low && high) out.push_back({*low, *high});
  }
  return out;
}

bool prepare_digit_search(const std::vector<ParamGrid>& grids, DigitSearch& search) {
  search.grids = &grids;
  search.constraints = grid_constraints(grids);
  search.start.assign(grids.size(), 0);
  search.digits.assign(grids.size(), 0);
  search.rounded.assign(grids.size(), 0.0);
  search.min_round.assign(grids.size(), 0.0);
  search.max_round.assign(grids.size(), 0.0);
  for (std::size_t k = 0; k < grids.size(); ++k) {
    search.min_round[k] = min_rounded(grids[k].values);
    search.max_round[k] = max_rounded(grids[k].values);
  }
  for (const Constraint& c : search.constraints) {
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
  const u128 lowest = tight ? search.start[k] : 0;
  if (lowest >= grids[k].values.size()) return false;
  const auto [lo, hi] = acceptable_digits(search, k);
  for (u128 d = std::max(lowest, lo); d < hi; ++d) {
    search.digits[k] = d;
    search.rounded[k] = std::round(grids[k].values.at(d));
    if (find_first_valid_digits(search, k + 1, tight && d == search.start[k])) return true;
  }
  return false;
}

}  // namespace sweep_detail

using sweep_detail::checked_add;
using sweep_detail::checked_mul;

bool is_valid_combo(const ParamSet& set) {
  for (const sweep_detail::Rule& rule : sweep_detail::kRules) {
    const auto low = sweep_detail::find_param(set, rule.low);
    const auto high = sweep_detail::find_param(set, rule.high);
    if (low && high && !(std::round(*high) > std::round(*low))) return false;
  }
  return true;
}

std::optional<u128> valid_combination_count(const std::vector<ParamGrid>& grids) {
  const auto size = sweep_detail::cartesian_size(grids);
  if (!size) return std::nullopt;
  u128 total = *size;
  if (total == 0) return 0;
  for (const sweep_detail::Constraint& c : sweep_detail::grid_constraints(grids)) {
    const ParamValues& low = grids[c.low].values;
    const ParamValues& high = grids[c.high].values;
    // Both sizes divide the universe size, which fits, so their product does.
    const u128 pair_space = low.size() * high.size();
    const u128 valid_pairs = sweep_detail::count_rounded_less_pairs(low, high);
    if (!checked_mul(total / pair_space, valid_pairs, total)) return std::nullopt;
  }
  return total;
}

ParamSet params_for_cartesian_index(const std::vector<ParamGrid>& grids, u128 index) {
  for (const ParamGrid& g : grids) {
    if (g.values.empty()) return {};
  }
  return sweep_detail::set_of_digits(grids, sweep_detail::digits_of(grids, index));
}

std::optional<u128> next_valid_cartesian_index_at_or_after(const std::vector<ParamGrid>& grids,
                                                           u128 start) {
  const auto size = sweep_detail::cartesian_size(grids);
  if (!size || start >= *size) return std::nullopt;
  sweep_detail::DigitSearch search;
  if (!sweep_detail::prepare_digit_search(grids, search)) return std::nullopt;
  if (search.constraints.empty()) return start;
  search.start = sweep_detail::digits_of(grids, start);
  if (!sweep_detail::find_first_valid_digits(search, 0, true)) return std::nullopt;
  return sweep_detail::index_of(grids, search.digits);
}

std::vector<ParamSet> collect_variant_params(const std::vector<ParamGrid>& grids,
                                             std::uint64_t limit) {
  std::vector<ParamSet> out;
  if (limit == 0) return out;
  for (const ParamGrid& g : grids) {
    if (g.values.empty()) return out;
  }
  sweep_detail::DigitSearch search;
  if (!sweep_detail::prepare_digit_search(grids, search)) return out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit, sweep_detail::kOutputReserveCap)));
  // Walk the valid tuples in index order on the digits themselves, so the walk
  // needs no index and serves universes whose size overflows 128 bits.
  while (out.size() < limit) {
    if (!sweep_detail::find_first_valid_digits(search, 0, true)) break;
    out.push_back(sweep_detail::set_of_digits(grids, search.digits));
    // The next start is the found tuple plus one.
    search.start = search.digits;
    std::size_t k = grids.size();
    for (; k-- > 0;) {
      if (++search.start[k] < grids[k].values.size()) break;
      search.start[k] = 0;
    }
    if (k == static_cast<std::size_t>(-1)) break;  // past the last tuple
  }
  return out;
}

std::vector<ParamSet> build_unique_variant_param_batch(const std::vector<ParamGrid>& grids,
                                                       std::uint64_t count) {
  const auto size = sweep_detail::cartesian_size(grids);
  if (!size) return collect_variant_params(grids, count);
  const u128 total = *size;
  const auto valid = valid_combination_count(grids);
  if (!valid || count == 0 || total == 0 || *valid == 0) return {};
  if (*valid <= count) return collect_variant_params(grids, static_cast<std::uint64_t>(*valid));

  const std::uint64_t n = count;
  std::vector<ParamSet> out;
  out.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(n, sweep_detail::kOutputReserveCap)));
  sweep_detail::UsedIndices used;
  used.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(n, sweep_detail::kUsedSetReserveCap)));

  // The next valid index at or after `from` that is not used yet, optionally
  // only below `bound`.
  const auto next_unused = [&](u128 from, std::optional<u128> bound) -> std::optional<u128> {
    std::optional<u128> s = next_valid_cartesian_index_at_or_after(grids, from);
    while (s && (!bound || *s < *bound) && used.contains(*s)) {
      s = *s + 1 < total ? next_valid_cartesian_index_at_or_after(grids, *s + 1) : std::nullopt;
    }
    if (s && bound && *s >= *bound) return std::nullopt;
    return s;
  };

  // Targets run from 0 to T - 1 in n near-even steps:
  //   target = floor((i * (T - 1) + floor(D / 2)) / D).
  // i * (T - 1) can pass 2^128 although the target fits, so with
  // T - 1 = q * D + r it is computed as i * q + floor((i * r + floor(D / 2)) / D):
  // i <= D < 2^64 and r < D keep i * r + floor(D / 2) below 2^128, and i * q <= T - 1.
  const u128 divisor = n == 1 ? 1 : n - 1;
  const u128 last = total - 1;
  const u128 q = last / divisor;
  const u128 r = last % divisor;
  const u128 half = divisor / 2;
  for (std::uint64_t i = 0; i < n; ++i) {
    u128 target = 0;
    if (n != 1) {
      const u128 whole = static_cast<u128>(i) * q;
      const u128 fraction = (static_cast<u128>(i) * r + half) / divisor;
      if (!checked_add(whole, fraction, target)) target = last;  // cannot happen: target <= T - 1
    }
    std::optional<u128> pick = next_unused(target, std::nullopt);
    if (!pick && target != 0) pick = next_unused(0, target);
    if (!pick) continue;
    used.insert(*pick);
    out.push_back(params_for_cartesian_index(grids, *pick));
  }

  // Only reached when the spread could not place every pick; walks the valid
  // indices in order rather than every index.
  std::optional<u128> index =
      out.size() < n ? next_valid_cartesian_index_at_or_after(grids, 0) : std::nullopt;
  while (index && out.size() < n) {
    if (!used.contains(*index)) {
      used.insert(*index);
      out.push_back(params_for_cartesian_index(grids, *index));
    }
    index = *index + 1 < total ? next_valid_cartesian_index_at_or_after(grids, *index + 1)
                               : std::nullopt;
  }
  return out;
}

EngineResult<std::vector<Candidate>> build_param_sweep_candidate_range(const TilvarScriptPlan& plan,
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

  std::vector<ParamSet> batch = build_unique_variant_param_batch(grids, universe_size);
  if (batch.size() != universe_size) {
    return tl::unexpected(
        EngineError::parse(sweep_detail::materialized_message(batch.size(), universe_size)));
  }
  std::vector<Candidate> candidates;
  candidates.reserve(static_cast<std::size_t>(end - start));
  for (std::uint64_t p = start; p < end; ++p) {
    candidates.push_back({p, std::move(batch[static_cast<std::size_t>(p)])});
  }
  return candidates;
}

}  // namespace tilvarscript_cuda_engine
