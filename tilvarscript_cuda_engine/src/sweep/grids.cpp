// Value grids: the values a sweep tries for one declared parameter.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace sweep_detail {

// Truncates toward zero like a plain cast, but sends NaN to 0 and clamps the rest, since casting a
// double that int64 cannot hold is undefined behaviour.
std::int64_t saturating_i64(double x) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(x)) return 0;
  // 2^63 is exact as a double while the int64 maximum is not, hence >= here; -2^63 itself fits, so
  // the lower test is strict.
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace sweep_detail

ParamValues ParamValues::listed(std::vector<double> values) {
  ParamValues v;
  v.listed_ = std::move(values);
  return v;
}

ParamValues ParamValues::integer_range(std::int64_t first, std::int64_t last) {
  ParamValues v;
  v.is_integer_range_ = true;
  // Reversed bounds are swapped, because size() and at() rely on first_ <= last_.
  v.first_ = std::min(first, last);
  v.last_ = std::max(first, last);
  return v;
}

u128 ParamValues::size() const {
  if (!is_integer_range_) return listed_.size();
  // last - first fits 64 unsigned bits; the +1 may reach 2^64.
  const auto span = static_cast<std::uint64_t>(last_) - static_cast<std::uint64_t>(first_);
  return static_cast<u128>(span) + 1;
}

// The caller keeps position below size(); integers beyond 2^53 may be rounded by the conversion to
// double.
double ParamValues::at(u128 position) const {
  if (!is_integer_range_) return listed_[static_cast<std::size_t>(position)];
  // Wrapping unsigned addition lands on first + position, which lies in
  // [first, last] and so fits int64.
  const std::uint64_t bits =
      static_cast<std::uint64_t>(first_) + static_cast<std::uint64_t>(position);
  return static_cast<double>(static_cast<std::int64_t>(bits));
}

std::optional<std::vector<double>> ParamValues::list(std::size_t max_size) const {
  const u128 n = size();
  // Checked before reserving, so a huge range is refused without allocating.
  if (n > max_size) return std::nullopt;
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (u128 i = 0; i < n; ++i) out.push_back(at(i));
  return out;
}

namespace {

constexpr double kGridTolerance = 1e-9;
constexpr std::int64_t kMaxListedIntegers = 17;
constexpr int kInteriorSteps = 15;

// Appends finite values that are not within the tolerance of one already held.
void add_value(std::vector<double>& values, double v) {
  if (!std::isfinite(v)) return;
  for (double x : values) {
    // The value held first wins, so bounds closer than the tolerance yield one entry.
    if (std::fabs(x - v) < kGridTolerance) return;
  }
  values.push_back(v);
}

// Collects both bounds, the clamped default and either the integers between or evenly spaced
// points. For 0.5 to 3.2 with default 2.5 the result is 0.5, 1, 2, 2.5, 3, 3.2.
ParamValues real_grid(const ParamSpec& spec) {
  double lo = std::min(spec.min, spec.max);
  double hi = std::max(spec.min, spec.max);
  if (std::isnan(spec.min) && std::isnan(spec.max)) return ParamValues::listed({});
  // With one NaN bound the grid collapses to the other; std::min and std::max give no dependable
  // answer for NaN.
  if (std::isnan(spec.min)) lo = hi = spec.max;
  if (std::isnan(spec.max)) lo = hi = spec.min;

  std::vector<double> values;
  values.reserve(20);
  add_value(values, lo);
  const std::int64_t c = sweep_detail::saturating_i64(std::ceil(lo));
  const std::int64_t f = sweep_detail::saturating_i64(std::floor(hi));
  // Fails when no integer lies between the bounds: 0.2 to 0.8 gives c = 1, f = 0.
  if (c <= f) {
    // Saturated bounds can span 2^64 integers, which overflows 64-bit arithmetic.
    const sweep_detail::i128 n = static_cast<sweep_detail::i128>(f) - c + 1;
    if (n <= kMaxListedIntegers) {
      for (std::int64_t k = c;; ++k) {
        add_value(values, static_cast<double>(k));
        // Leaving before the increment keeps k from overflowing when f is the int64 maximum.
        if (k == f) break;
      }
    } else {
      const double span = hi - lo;
      // Bounds 0 and 30 hold 31 integers, so this adds 2, 4, up to 28; the ends are added
      // separately.
      for (int j = 1; j < kInteriorSteps; ++j) {
        const double fraction = static_cast<double>(j) / static_cast<double>(kInteriorSteps);
        const double scaled = fraction * span;
        add_value(values, scaled + lo);
      }
    }
  }
  if (std::isfinite(spec.default_value)) {
    add_value(values, std::min(hi, std::max(lo, spec.default_value)));
  }
  add_value(values, hi);
  std::sort(values.begin(), values.end());
  return ParamValues::listed(std::move(values));
}

}  // namespace

ParamValues param_values(const ParamSpec& spec) {
  if (spec.is_integer) {
    // Halves round away from zero, so 2.5 becomes 3; the default plays no part in an integer
    // range.
    const std::int64_t a = sweep_detail::saturating_i64(std::round(spec.min));
    const std::int64_t b = sweep_detail::saturating_i64(std::round(spec.max));
    return ParamValues::integer_range(a, b);
  }
  return real_grid(spec);
}

}  // namespace tilvarscript_cuda_engine
