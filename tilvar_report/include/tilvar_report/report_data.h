// The data layer of `tilvar report`: what the picture shows, computed from the
// typed views of verified receipts and free of any geometry or markup. Every
// candidate becomes a point with its score class; the heatmap is a grid of
// cells over two parameters, each the best score at its pair of values; the
// axes are the two parameters with the most distinct values unless chosen; the
// tick rules give round values over a score range.
//
//   const SweepData data = collect_sweep(slices);
//   auto axes = choose_axes(data, std::nullopt, std::nullopt);
//   const HeatGrid grid = heat_grid(data, *axes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "tilvar_core/documents/receipt_view.h"
#include "tilvar_core/documents/round_merge.h"

namespace tilvar {

// How a score is drawn. A run that closed no trade carries the engine's
// no-trade score; a null score (NaN) was never scored. Scores read from a
// verified receipt are finite or NaN; an infinite one would count as NoTrades.
enum class ScoreClass : std::uint8_t { Ranked, NoTrades, Unscored };

ScoreClass classify_score(double score);

struct Point {
  std::uint64_t global_index = 0;
  std::uint64_t slice_index = 0;
  double score = 0.0;  // NaN for a null score
  ScoreClass score_class = ScoreClass::Unscored;
  const CandidateView* candidate = nullptr;
};

struct SweepData {
  std::vector<Point> points;             // in increasing global index
  std::vector<std::string> names;        // parameter names of the first candidate
  std::optional<std::size_t> best;       // position in points
  std::vector<std::size_t> slice_bests;  // each slice's own best, positions in points
  std::uint64_t universe = 0;
  std::vector<std::uint64_t> slice_starts;
  std::string round_id;
};

// The points of verified slices (their views filled, ordered by slice index),
// each slice's own best and the best one by the worker's rule over all of them.
SweepData collect_sweep(const std::vector<VerifiedSlice>& slices);

// The ascending distinct values of parameter `name` over the points.
std::vector<double> distinct_values(const SweepData& data, std::string_view name);

struct Axes {
  std::string x;
  std::optional<std::string> y;  // absent with a single parameter
  friend bool operator==(const Axes&, const Axes&) = default;
};

// The chosen pair (both or neither given), else the two parameters with the
// most distinct values, the earlier in sweep order across.
[[nodiscard]] tl::expected<Axes, std::string> choose_axes(const SweepData& data,
                                                          const std::optional<std::string>& x,
                                                          const std::optional<std::string>& y);

// A score range over which colours and positions are laid out.
struct ScoreRange {
  double lo = 0.0;
  double hi = 1.0;
  double position(double score) const { return hi > lo ? (score - lo) / (hi - lo) : 0.5; }
};

// The range of the ranked scores; [0, 1] when there is none.
ScoreRange ranked_range(const std::vector<double>& scores);

// Round tick values covering [lo, hi], about `wanted` of them.
std::vector<double> nice_ticks(double lo, double hi, int wanted);

// The heatmap: cells keyed by (x position, y position) in the axes' value
// lists, each the best score there (NaN loses to any number) and its point.
struct HeatCell {
  double score = 0.0;
  ScoreClass score_class = ScoreClass::Unscored;
  std::size_t point = 0;
};

struct HeatGrid {
  std::vector<double> xs;
  std::vector<double> ys;  // {0.0} with a single parameter
  std::map<std::pair<std::size_t, std::size_t>, HeatCell> cells;
  std::optional<std::pair<std::size_t, std::size_t>> best;  // the best point's cell
  ScoreRange range;                                         // of the cells' ranked scores
};

HeatGrid heat_grid(const SweepData& data, const Axes& axes);

// The global indices that get a tick under the scores-by-index panel: every
// 10 up to a universe of 200, tenths of a larger one.
std::vector<std::uint64_t> index_ticks(std::uint64_t universe);

}  // namespace tilvar
