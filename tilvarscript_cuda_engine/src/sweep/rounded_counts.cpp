// Counting grid values by their rounded value without listing the grid.
//
// An integer grid holds double(k) for every int64 k in [first, last]. Up to
// 2^53 in magnitude that is k itself; beyond, several consecutive k convert to
// the same double (round to nearest, ties to even), so the listed values repeat.
// The integers converting to one double D form its "bucket". Every count below
// works on buckets so that it equals the count over the listed values, for any
// range, including the duplicated values near the ends of int64.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "sweep/internal.h"

namespace tilvarscript_cuda_engine::sweep_detail {
namespace {

constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr i128 kTwo53Int = static_cast<i128>(1) << 53;
constexpr i128 kTwo52Int = static_cast<i128>(1) << 52;
constexpr int kFirstCoarseExponent = 53;
constexpr int kLastCoarseExponent = 62;

double to_double(i128 k) {
  constexpr i128 kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr i128 kMax64 = std::numeric_limits<std::int64_t>::max();
  // The int64 conversion is the one that defines the grid's values.
  if (k >= kMin64 && k <= kMax64) return static_cast<double>(static_cast<std::int64_t>(k));
  return static_cast<double>(k);
}

// An integral double of magnitude at most about 2^63 as an exact integer.
i128 to_integer(double d) { return static_cast<i128>(d); }

struct Bucket {
  i128 start = 0;
  i128 end = 0;
  i128 size() const { return end - start + 1; }
};

// The integers converting to the integral double d (|d| <= 2^63), not clipped
// to int64.
Bucket bucket_of(double d) {
  const i128 k = to_integer(d);
  const i128 below = to_integer(std::nextafter(d, -std::numeric_limits<double>::infinity()));
  const i128 above = to_integer(std::nextafter(d, std::numeric_limits<double>::infinity()));
  Bucket b;
  const i128 twice_low_mid = below + k;
  if ((twice_low_mid & 1) != 0) {
    b.start = (twice_low_mid >> 1) + 1;
  } else {
    const i128 mid = twice_low_mid >> 1;
    b.start = to_double(mid) == d ? mid : mid + 1;
  }
  const i128 twice_high_mid = k + above;
  if ((twice_high_mid & 1) != 0) {
    b.end = twice_high_mid >> 1;
  } else {
    const i128 mid = twice_high_mid >> 1;
    b.end = to_double(mid) == d ? mid : mid - 1;
  }
  return b;
}

// Consecutive integral doubles get consecutive ranks; rank(d) = d up to 2^53.
i128 rank_of(double d) {
  const double magnitude = std::fabs(d);
  if (magnitude <= kTwo53) return to_integer(d);
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto base = std::bit_cast<std::uint64_t>(kTwo53);
  const i128 r = kTwo53Int + static_cast<i128>(bits - base);
  return d < 0 ? -r : r;
}

i128 pairs_within(i128 n) { return n * (n - 1) / 2; }

// Bucket sizes of the binade [2^p, 2^(p+1)): its first bucket is special (the
// binade below is finer); after it, buckets of even and odd mantissa alternate
// in size (ties go to the even one).
struct BinadeShape {
  i128 first = 0;
  i128 odd = 0;
  i128 even = 0;
};

const std::array<BinadeShape, kLastCoarseExponent - kFirstCoarseExponent + 1>& binade_shapes() {
  static const auto shapes = [] {
    std::array<BinadeShape, kLastCoarseExponent - kFirstCoarseExponent + 1> s{};
    for (int p = kFirstCoarseExponent; p <= kLastCoarseExponent; ++p) {
      const double base = std::ldexp(1.0, p);
      const double step = std::ldexp(1.0, p - 52);
      BinadeShape& shape = s[static_cast<std::size_t>(p - kFirstCoarseExponent)];
      shape.first = bucket_of(base).size();
      shape.odd = bucket_of(base + step).size();
      shape.even = bucket_of(base + step + step).size();
    }
    return s;
  }();
  return shapes;
}

// Sum of pairs_within(bucket size) over ranks 0 .. r-1 (r >= 0). Ranks up to
// 2^53 are single integers and contribute nothing; the bucket of 2^63 (the last
// rank) is never inside a summed range and is left out.
i128 bucket_pairs_below_rank(i128 r) {
  i128 sum = 0;
  for (int p = kFirstCoarseExponent; p <= kLastCoarseExponent; ++p) {
    const i128 binade_start = kTwo53Int + static_cast<i128>(p - kFirstCoarseExponent) * kTwo52Int;
    if (r <= binade_start) break;
    const i128 available = r - binade_start;
    const i128 j_count = available < kTwo52Int ? available : kTwo52Int;
    const BinadeShape& shape = binade_shapes()[static_cast<std::size_t>(p - kFirstCoarseExponent)];
    sum += pairs_within(shape.first);
    sum += (j_count / 2) * pairs_within(shape.odd);
    sum += ((j_count - 1) / 2) * pairs_within(shape.even);
  }
  return sum;
}

// Sum of pairs_within over all ranks below r, measured from rank 0 (negative
// for r < 0). Bucket sizes mirror around 0.
i128 bucket_pairs_prefix(i128 r) {
  return r >= 0 ? bucket_pairs_below_rank(r) : -bucket_pairs_below_rank(1 - r);
}

struct Interval {
  i128 lo = 0;
  i128 hi = 0;  // inclusive; empty when lo > hi
  bool empty() const { return lo > hi; }
  i128 size() const { return hi - lo + 1; }
};

Interval intersect(const Interval& a, const Interval& b) {
  return {a.lo > b.lo ? a.lo : b.lo, a.hi < b.hi ? a.hi : b.hi};
}

// Sum of the integers first .. last (first <= last, both >= 0) without an
// intermediate larger than the result.
u128 series_sum(u128 first, u128 last) {
  const u128 count = last - first + 1;
  const u128 ends = first + last;
  return (count % 2 == 0) ? (count / 2) * ends : count * (ends / 2);
}

// Pairs (k from x, m from y) with k < m.
u128 integer_pairs_less(const Interval& x, const Interval& y) {
  if (x.empty() || y.empty()) return 0;
  const u128 nx = static_cast<u128>(x.size());
  u128 total = 0;
  // m in (x.lo, x.hi]: m - x.lo of the k lie below m.
  const i128 partial_lo = y.lo > x.lo + 1 ? y.lo : x.lo + 1;
  const i128 partial_hi = y.hi < x.hi ? y.hi : x.hi;
  if (partial_lo <= partial_hi) {
    total += series_sum(static_cast<u128>(partial_lo - x.lo), static_cast<u128>(partial_hi - x.lo));
  }
  // m beyond x.hi: every k lies below m.
  const i128 full_lo = y.lo > x.hi + 1 ? y.lo : x.hi + 1;
  if (full_lo <= y.hi) total += static_cast<u128>(y.hi - full_lo + 1) * nx;
  return total;
}

Interval range_of(const ParamValues& values) { return {values.range_first(), values.range_last()}; }

u128 clamp_count(i128 count, u128 size) {
  if (count <= 0) return 0;
  if (static_cast<u128>(count) >= size) return size;
  return static_cast<u128>(count);
}

// Both grids integer ranges: all pairs k < m, less those whose two values
// convert to the same double. Such pairs lie in one bucket; the buckets holding
// an end of either range are counted directly, every other bucket shared by the
// two ranges lies wholly inside both and holds pairs_within(size) pairs.
u128 range_pairs_less(const Interval& a, const Interval& b) {
  const u128 all_less = integer_pairs_less(a, b);
  i128 same = 0;

  const std::array<i128, 4> ends = {a.lo, a.hi, b.lo, b.hi};
  std::array<i128, 4> seen{};
  std::size_t seen_count = 0;
  for (i128 e : ends) {
    const double d = to_double(e);
    const i128 r = rank_of(d);
    bool repeated = false;
    for (std::size_t i = 0; i < seen_count; ++i) repeated = repeated || seen[i] == r;
    if (repeated) continue;
    seen[seen_count++] = r;
    const Bucket bucket = bucket_of(d);
    const Interval span{bucket.start, bucket.end};
    same += static_cast<i128>(integer_pairs_less(intersect(a, span), intersect(b, span)));
  }

  const Interval shared = intersect(a, b);
  if (!shared.empty()) {
    const i128 r1 = rank_of(to_double(shared.lo));
    const i128 r2 = rank_of(to_double(shared.hi));
    if (r2 - r1 >= 2) same += bucket_pairs_prefix(r2) - bucket_pairs_prefix(r1 + 1);
  }
  return all_less - static_cast<u128>(same);
}

}  // namespace

u128 count_rounded_below(const ParamValues& values, double x) {
  if (std::isnan(x)) return 0;
  if (!values.is_integer_range()) {
    u128 n = 0;
    for (double v : values.listed_values()) n += std::round(v) < x ? 1 : 0;
    return n;
  }
  const u128 size = values.size();
  if (x > kTwo63) return size;
  const double target = std::ceil(x);
  if (target <= -kTwo63) return 0;
  // The first k whose value reaches x starts the bucket of ceil(x).
  return clamp_count(bucket_of(target).start - values.range_first(), size);
}

u128 count_rounded_at_most(const ParamValues& values, double x) {
  if (std::isnan(x)) return 0;
  if (!values.is_integer_range()) {
    u128 n = 0;
    for (double v : values.listed_values()) n += std::round(v) <= x ? 1 : 0;
    return n;
  }
  const u128 size = values.size();
  if (x >= kTwo63) return size;
  const double target = std::floor(x);
  if (target < -kTwo63) return 0;
  return clamp_count(bucket_of(target).end - values.range_first() + 1, size);
}

double min_rounded(const ParamValues& values) { return std::round(values.at(0)); }

double max_rounded(const ParamValues& values) { return std::round(values.at(values.size() - 1)); }

u128 count_rounded_less_pairs(const ParamValues& low, const ParamValues& high) {
  if (low.empty() || high.empty()) return 0;
  if (!low.is_integer_range()) {
    const u128 high_size = high.size();
    u128 n = 0;
    for (double x : low.listed_values())
      n += high_size - count_rounded_at_most(high, std::round(x));
    return n;
  }
  if (!high.is_integer_range()) {
    u128 n = 0;
    for (double y : high.listed_values()) n += count_rounded_below(low, std::round(y));
    return n;
  }
  return range_pairs_less(range_of(low), range_of(high));
}

}  // namespace tilvarscript_cuda_engine::sweep_detail
