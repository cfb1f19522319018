// Pieces shared by the sweep's sources: the canonical name table, ASCII name
// matching, the number texts written into condition lines, the rounded-value
// counts over value grids that the universe arithmetic rests on, and the digit
// search behind the universe's index operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine::sweep_detail {

__extension__ typedef __int128 i128;

inline constexpr std::size_t kCanonicalCount = 76;

// The canonical names; the position is the sweep order.
extern const std::array<std::string_view, kCanonicalCount> kCanonicalNames;

// The position of an exact canonical name in the table.
std::optional<std::size_t> canonical_index(std::string_view canonical);

// Same length and equal ignoring ASCII case.
bool names_match(std::string_view a, std::string_view b);

// The value of the first pair whose name matches `name`.
std::optional<double> find_param(const ParamSet& set, std::string_view name);

// ---------------------------------------------------------------------------
// Numbers

// Saturating conversion to a signed 64-bit integer (truncating; NaN gives 0).
std::int64_t saturating_i64(double x);

// round(v) half away from zero, saturated to 0 .. 2^64 - 1 (NaN gives 0).
std::uint64_t integer_value(double v);

// The decimal text of an unsigned integer.
std::string integer_text(std::uint64_t value);

// The number after a comparison sign: an integer when v is integral, else at
// most 4 decimals (correctly rounded, ties to even) without trailing zeros.
std::string threshold_text(double v);

// A real indicator argument: v rounded to 3 decimals (half away from zero),
// written as an integer or as the shortest positional text reading back as it.
std::string three_decimal_text(double v);

// ---------------------------------------------------------------------------
// Rounded-value counts. All grids are ascending, so their rounded values are
// non-decreasing and every count below is a prefix or suffix length. Integer
// grids are answered by arithmetic on the rounding buckets of int64 -> double
// conversion, with results identical to those of the listed values.

// Positions whose rounded value is < x.
u128 count_rounded_below(const ParamValues& values, double x);
// Positions whose rounded value is <= x.
u128 count_rounded_at_most(const ParamValues& values, double x);
// Smallest and largest rounded value of a non-empty grid.
double min_rounded(const ParamValues& values);
double max_rounded(const ParamValues& values);
// Pairs (x from `low`, y from `high`) with round(x) < round(y). The caller
// guarantees that size(low) * size(high) fits 128 bits.
u128 count_rounded_less_pairs(const ParamValues& low, const ParamValues& high);

// ---------------------------------------------------------------------------
// Universe internals

// Unsigned 128-bit helpers; false on overflow.
bool checked_mul(u128 a, u128 b, u128& out);
bool checked_add(u128 a, u128 b, u128& out);

// The universe size: 0 when a grid is empty, nullopt on overflow, 1 with no grids.
std::optional<u128> cartesian_size(const std::vector<ParamGrid>& grids);

// A crossover rule present among the grids: positions of the grid that must
// round lower and of the one that must round higher.
struct Constraint {
  std::size_t low = 0;
  std::size_t high = 0;
};
std::vector<Constraint> grid_constraints(const std::vector<ParamGrid>& grids);

// State of one digit search: the grids, their rules, the start digits and the
// digits chosen so far with their rounded values.
struct DigitSearch {
  const std::vector<ParamGrid>* grids = nullptr;
  std::vector<Constraint> constraints;
  std::vector<u128> start;
  std::vector<u128> digits;
  std::vector<double> rounded;
  // Per position: rounded extremes of its grid (for the "partner not chosen
  // yet" test).
  std::vector<double> min_round;
  std::vector<double> max_round;
  // Per position: its grid's size.
  std::vector<u128> sizes;
};

// Prepares a search over non-empty grids; false when some rule has no valid
// pair at all, in which case no valid point exists.
bool prepare_digit_search(const std::vector<ParamGrid>& grids, DigitSearch& search);

// Depth-first search for the smallest digit tuple at or above `start` (tight
// mode) that satisfies every rule, from position k on; fills `digits`.
bool find_first_valid_digits(DigitSearch& search, std::size_t k, bool tight);

// Splits a Cartesian index below the universe size into `digits` (one per
// grid), the first grid the most significant; `sizes` are the grids' sizes.
void split_index(const std::vector<u128>& sizes, u128 index, std::vector<u128>& digits);

// The tuple of those digits.
ParamSet set_of_digits(const std::vector<ParamGrid>& grids, const std::vector<u128>& digits);
// The same set written over `set`, reusing its storage.
void write_set_of_digits(const std::vector<ParamGrid>& grids, const std::vector<u128>& digits,
                         ParamSet& set);

// Valid digit tuples in ascending index order, at most `limit` of them. Works on
// the digits alone, so it also serves universes whose size overflows 128 bits.
class InOrderWalk {
 public:
  // `grids` must outlive the walk.
  InOrderWalk(const std::vector<ParamGrid>& grids, std::uint64_t limit);
  // The digits of the next valid tuple, or nullptr at the end.
  const std::vector<u128>* next();
  // Makes the valid tuple of rank `position` (0-based, in index order) the
  // next one, counting the valid completions of each digit's prefix instead of
  // walking the tuples before it. False, with the walk unchanged, when the
  // counts do not fit 128 bits.
  bool seek(std::uint64_t position);

 private:
  DigitSearch search_;
  std::uint64_t limit_;
  std::uint64_t produced_ = 0;
  bool done_ = false;
};

// The valid Cartesian indices at or after a start, answered by one digit search
// prepared once and reused, for walks that ask many times. Agrees with
// next_valid_cartesian_index_at_or_after for every start.
class ValidIndexSearch {
 public:
  // `grids` must outlive the search.
  explicit ValidIndexSearch(const std::vector<ParamGrid>& grids);
  std::optional<u128> at_or_after(u128 start);
  // The universe size; nullopt when it overflows 128 bits.
  std::optional<u128> total() const { return total_; }

 private:
  DigitSearch search_;
  std::optional<u128> total_;
  bool any_valid_ = false;
};

}  // namespace tilvarscript_cuda_engine::sweep_detail
