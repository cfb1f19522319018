// The parameter sweep: the canonical vocabulary of sweep parameters and their
// value grids, the Cartesian candidate universe with its validity rules and
// candidate ranges, the textual rewriting of a plan for one parameter set, and
// the quality score that ranks candidates.
//
//   auto range = build_param_sweep_candidate_range(plan, 100, 0, 34);
//   for (const Candidate& c : *range) {
//     TilvarScriptPlan candidate_plan = apply_sweep_params_to_plan(plan, c.params);
//     ...
//   }
//
// The universe is indexed in unsigned 128-bit arithmetic and is not
// enumerated: candidates are spread evenly over the Cartesian index and found by
// a pruned digit search, so universes far beyond 2^64 points cost no more than
// small ones (only a universe beyond 2^128 points falls back to walking its
// valid sets in index order). Integer grids are held by their bounds, not as
// value lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine {

__extension__ typedef unsigned __int128 u128;

namespace sweep_detail {
struct UniverseWalkState;
}

// One candidate's values: (canonical name, value) pairs in canonical-table order.
using ParamSet = std::vector<std::pair<std::string, double>>;

// A position in the candidate universe and its parameter set.
struct Candidate {
  std::uint64_t index = 0;
  ParamSet params;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// ---------------------------------------------------------------------------
// Names and value grids

// The canonical form of a declared parameter name (one of the 76 canonical
// names, pointing into static storage), or nullopt when the name is outside the
// vocabulary. Matching ignores everything but ASCII letters and digits, and
// case; a few aliases ("rsi_min", "stop_loss", "fast_period", ...) and the
// "<name>_period" spelling of "<name>Length" are accepted too.
std::optional<std::string_view> canonical_sweep_param_name(std::string_view declared);

// The plan's sweep parameters in canonical-table order, each renamed to its
// canonical name; the first declaration of a canonical name wins and names
// outside the vocabulary are left out.
std::vector<ParamSpec> select_sweep_params(const TilvarScriptPlan& plan);

// One parameter's ascending value grid. Real-valued grids are short lists (at
// most 20 values); an integer grid is every integer between its rounded bounds
// and is held by those bounds, since its length can reach 2^64.
class ParamValues {
 public:
  ParamValues() = default;
  // `values` must be ascending.
  static ParamValues listed(std::vector<double> values);
  // Every integer from `first` to `last` (first <= last), as doubles.
  static ParamValues integer_range(std::int64_t first, std::int64_t last);

  u128 size() const;
  bool empty() const { return size() == 0; }
  // The value at `position` (< size()).
  double at(u128 position) const;
  // All values, when there are at most `max_size` of them.
  std::optional<std::vector<double>> list(std::size_t max_size) const;

  bool is_integer_range() const { return is_integer_range_; }
  std::int64_t range_first() const { return first_; }
  std::int64_t range_last() const { return last_; }
  const std::vector<double>& listed_values() const { return listed_; }

  friend bool operator==(const ParamValues&, const ParamValues&) = default;

 private:
  bool is_integer_range_ = false;
  std::int64_t first_ = 0;
  std::int64_t last_ = 0;
  std::vector<double> listed_;
};

// The value grid of one spec. Never fails: a real spec whose bounds are both
// NaN has an empty grid, infinite bounds contribute only finite values.
ParamValues param_values(const ParamSpec& spec);

// One sweep parameter: its canonical name and value grid.
struct ParamGrid {
  std::string name;
  ParamValues values;

  friend bool operator==(const ParamGrid&, const ParamGrid&) = default;
};

// ---------------------------------------------------------------------------
// The candidate universe. The Cartesian index is mixed-radix over the grids,
// the first grid the most significant digit.

// The crossover rules: round(slow) > round(fast) and round(macdSlow) >
// round(macdFast), each only when both names are in the set (ASCII
// case-insensitive, first match).
bool is_valid_combo(const ParamSet& set);

// The number of valid points of the Cartesian universe; nullopt when the
// universe size overflows 128 bits.
std::optional<u128> valid_combination_count(const std::vector<ParamGrid>& grids);

// The set at a Cartesian index below the universe size (an empty set when a
// grid is empty).
ParamSet params_for_cartesian_index(const std::vector<ParamGrid>& grids, u128 index);

// The smallest valid Cartesian index at or after `start`, if any.
std::optional<u128> next_valid_cartesian_index_at_or_after(const std::vector<ParamGrid>& grids,
                                                           u128 start);

// The first `limit` valid sets in ascending Cartesian-index order. Works on the
// digits alone, so it also serves universes beyond 2^128 points.
std::vector<ParamSet> collect_variant_params(const std::vector<ParamGrid>& grids,
                                             std::uint64_t limit);

// The candidate universe of `count` distinct valid sets: every valid set when
// there are at most `count`, otherwise `count` picks spread evenly over the
// Cartesian index. Fewer sets when fewer exist.
std::vector<ParamSet> build_unique_variant_param_batch(const std::vector<ParamGrid>& grids,
                                                       std::uint64_t count);

// The universe of build_unique_variant_param_batch, the same sets in the same
// order, produced one at a time. The walk holds a few numbers per grid whatever
// the count and costs a bounded number of digit searches per set, so a universe
// of millions is walked in time linear in its size, however its picks collide.
//
//   CandidateUniverseWalk walk(grids, 1'000'000);
//   while (walk.advance()) use(walk.produced() - 1, walk.current());
class CandidateUniverseWalk {
 public:
  CandidateUniverseWalk(std::vector<ParamGrid> grids, std::uint64_t count);
  ~CandidateUniverseWalk();
  CandidateUniverseWalk(CandidateUniverseWalk&&) noexcept;
  CandidateUniverseWalk& operator=(CandidateUniverseWalk&&) noexcept;

  // Moves to the next set; false once the universe is exhausted.
  bool advance();
  // Moves so that the next advance() gives set `position` (when the universe
  // has one), as if advance() had been called until produced() == position.
  // When every valid set is taken, in index order, it goes there directly, in
  // time independent of `position`; otherwise each set depends on the picks
  // before it, and it walks there.
  void skip_to(std::uint64_t position);
  // The set the last successful advance() moved to.
  ParamSet current() const;
  // The same set, written over `set` so that its storage is reused.
  void current(ParamSet& set) const;
  // The number of sets produced so far.
  std::uint64_t produced() const;

 private:
  std::unique_ptr<sweep_detail::UniverseWalkState> state_;
};

// The number of sets CandidateUniverseWalk(grids, count) produces: `count`, or
// the number of valid sets when fewer exist. Found from the grids' sizes and
// the rules alone, without walking.
std::uint64_t candidate_universe_length(const std::vector<ParamGrid>& grids, std::uint64_t count);

// The candidates start .. end-1 of a plan's candidate universe, produced one at
// a time in increasing index, so a range of millions is never held at once.
//
//   auto range = walk_param_sweep_candidate_range(plan, 1'000'000, 0, 1'000'000);
//   for (Candidate c; range->next(c);) use(c);
class CandidateRangeWalk {
 public:
  // The number of candidates in the range.
  std::uint64_t size() const { return end_ - first_; }
  // Fills `candidate` with the next candidate of the range, reusing its
  // storage; false after the last one.
  bool next(Candidate& candidate);

 private:
  friend EngineResult<CandidateRangeWalk> walk_param_sweep_candidate_range(
      const TilvarScriptPlan& plan, std::uint64_t universe_size, std::uint64_t start,
      std::uint64_t end);
  CandidateRangeWalk(CandidateUniverseWalk walk, std::uint64_t first, std::uint64_t end)
      : walk_(std::move(walk)), first_(first), end_(end) {}

  CandidateUniverseWalk walk_;
  std::uint64_t first_;
  std::uint64_t end_;
};

// The range start .. end-1 of the plan's candidate universe of size
// `universe_size`, positioned at `start`. Fails (EngineError::Parse) with
// "candidate range is outside the declared sweep universe", "candidate range
// requires at least one sweep parameter" or "candidate universe materialized {}
// of {} declared candidates", in that order, before any candidate is produced.
[[nodiscard]] EngineResult<CandidateRangeWalk> walk_param_sweep_candidate_range(
    const TilvarScriptPlan& plan, std::uint64_t universe_size, std::uint64_t start,
    std::uint64_t end);

// The candidates of walk_param_sweep_candidate_range, all at once; the same
// failures.
[[nodiscard]] EngineResult<std::vector<Candidate>> build_param_sweep_candidate_range(
    const TilvarScriptPlan& plan, std::uint64_t universe_size, std::uint64_t start,
    std::uint64_t end);

// ---------------------------------------------------------------------------
// Applying a set to a plan. Parameters are looked up by ASCII case-insensitive
// name, the first matching pair supplying the value. Integer values are rounded
// half away from zero and saturate to 0 .. 2^64 - 1.

// A copy of `plan` with the set applied to its exit fields, its declared
// parameters' defaults and its condition lines. Never fails.
TilvarScriptPlan apply_sweep_params_to_plan(const TilvarScriptPlan& plan, const ParamSet& set);

// The same operation as apply_sweep_params_to_plan.
TilvarScriptPlan apply_params(const TilvarScriptPlan& plan, const ParamSet& set);

// Many sets applied to one plan, as a sweep does: apply(set) equals
// apply_params(plan, set) for every set, at a fraction of the cost. Each
// condition line is rewritten once per distinct combination of the values that
// can reach it, and a set's names are matched once per distinct list of names.
// Not thread-safe: one applier per thread.
class PlanApplier {
 public:
  explicit PlanApplier(const TilvarScriptPlan& plan);
  ~PlanApplier();
  PlanApplier(PlanApplier&&) noexcept;
  PlanApplier& operator=(PlanApplier&&) noexcept;

  TilvarScriptPlan apply(const ParamSet& set);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One condition line with every parameter of the set that it uses rewritten.
std::string apply_condition_params(std::string_view line, const ParamSet& set);

// Replaces the argument of the `occurrence`-th single-argument call of
// `indicator` (case-insensitive) by the value's integer text.
std::string replace_indicator_period(std::string_view text, std::string_view indicator,
                                     std::uint64_t occurrence, std::uint64_t value);

// Replaces argument `position` of the first call of `indicator` by the value's
// integer text and re-joins the arguments with "," ("MACD(12, 26, 9)" with
// position 1 set to 30 gives "MACD(12,30,9)").
std::string replace_indicator_arg(std::string_view text, std::string_view indicator,
                                  std::size_t position, std::uint64_t value);

// As replace_indicator_arg, with the value's three-decimal text.
std::string replace_indicator_arg_float(std::string_view text, std::string_view indicator,
                                        std::size_t position, double value);

// Replaces the number after the first `comparison` character ('<' or '>') that
// is followed by one by the value's threshold text.
std::string replace_rhs_number(std::string_view text, char comparison, double value);

// ---------------------------------------------------------------------------
// Read-only views of the vocabulary and the rewrite rows, for tools that
// explain a contract. Evaluation never consults them.

// The 76 canonical names in table order.
std::span<const std::string_view> canonical_sweep_param_names();

// The normalised spellings that the alias table maps to `canonical` ("rsimin"
// and "rsimax" for "rsiThreshold"), in table order.
std::vector<std::string_view> sweep_param_aliases(std::string_view canonical);

// What one canonical name changes: the rewrites of its row in the order they
// run ("period 0 of SMA", "threshold <", ...), or the plan field it sets.
struct SweepRewriteRow {
  std::string_view param;
  bool integer = false;
  std::vector<std::string> rewrites;
  std::string_view plan_field;  // "take_profit_pct (at least 0)"; empty for rewriting rows
};
std::vector<SweepRewriteRow> sweep_rewrite_rows();

// The places of `line` that the rewrites of `canonical` replace, as byte
// ranges [first, second) of the line, each found on the line as written, in
// rewrite order and each once. Empty for a name outside the rewrite rows.
std::vector<std::pair<std::size_t, std::size_t>> sweep_rewrite_places(std::string_view line,
                                                                      std::string_view canonical);

// ---------------------------------------------------------------------------
// The score

// The score of a run that closed no trade: below every score a trading run can
// reach, so that such a run is never selected over one that traded.
inline constexpr double kNoTradeQualityScore = -10000.0;

// The constants of the score, for tools that explain it.
struct QualityScoreConstants {
  double excess_return_weight;
  double activity_full_at;
  double activity_credit;
  std::uint64_t thin_sample_trades;
  double thin_sample_penalty;
  double drawdown_allowance;
  double drawdown_weight;
  double win_rate_pivot;
  double win_rate_weight;
  double resolution;
};
QualityScoreConstants quality_score_constants();

// The quality score of one backtest against a benchmark return (percent), a
// multiple of 1/1000; kNoTradeQualityScore when the run closed no trade.
double strategy_quality_score_v2_for_metrics(const BacktestMetrics& metrics,
                                             double benchmark_return_pct);

}  // namespace tilvarscript_cuda_engine
