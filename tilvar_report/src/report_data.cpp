#include "tilvar_report/report_data.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tilvar_core/rules/score_order.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

namespace {

__extension__ typedef unsigned __int128 u128;

// Where a candidate falls in the grid; nullopt when it lacks a value there.
std::optional<std::pair<std::size_t, std::size_t>> cell_of(const CandidateView& candidate,
                                                           const Axes& axes,
                                                           const std::vector<double>& xs,
                                                           const std::vector<double>& ys) {
  const auto x = candidate.param(axes.x);
  const auto y = axes.y ? candidate.param(*axes.y) : std::optional<double>(0.0);
  if (!x || !y) return std::nullopt;
  return std::make_pair(
      static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), *x) - xs.begin()),
      static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), *y) - ys.begin()));
}

}  // namespace

ScoreClass classify_score(double score) {
  if (std::isnan(score)) return ScoreClass::Unscored;
  if (std::isfinite(score) && score != tilvarscript_cuda_engine::kNoTradeQualityScore) {
    return ScoreClass::Ranked;
  }
  return ScoreClass::NoTrades;
}

SweepData collect_sweep(const std::vector<VerifiedSlice>& slices) {
  SweepData data;
  for (const VerifiedSlice& slice : slices) {
    const ReceiptView& view = slice.view;
    data.slice_starts.push_back(view.range.start);
    data.universe = view.range.universe;
    if (view.round_id) data.round_id = std::string(*view.round_id);
    data.slice_bests.push_back(data.points.size() + view.best_position);
    for (const CandidateView& candidate : view.candidates) {
      data.points.push_back(Point{candidate.global_index, *view.slice_index, candidate.score,
                                  classify_score(candidate.score), &candidate});
    }
  }
  if (!data.points.empty()) {
    for (const qjson::Value& pair : *data.points.front().candidate->params) {
      data.names.emplace_back(pair.as_array()[0].as_string());
    }
  }
  if (const std::optional<RoundPick> pick = select_round_best(slices)) {
    const CandidateView* winner = &slices[pick->slice].view.candidates[pick->candidate];
    for (std::size_t i = 0; i < data.points.size(); ++i) {
      if (data.points[i].candidate == winner) data.best = i;
    }
  }
  return data;
}

std::vector<double> distinct_values(const SweepData& data, std::string_view name) {
  std::vector<double> values;
  for (const Point& point : data.points) {
    if (auto value = point.candidate->param(name)) values.push_back(*value);
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

tl::expected<Axes, std::string> choose_axes(const SweepData& data,
                                            const std::optional<std::string>& x,
                                            const std::optional<std::string>& y) {
  if (data.names.empty()) return tl::unexpected(std::string("the candidates have no parameters"));
  auto known = [&](const std::string& name) {
    return std::find(data.names.begin(), data.names.end(), name) != data.names.end();
  };
  if (x && y) {
    for (const std::string* name : {&*x, &*y}) {
      if (!known(*name)) {
        std::string list;
        for (const std::string& n : data.names) list += (list.empty() ? "" : ", ") + n;
        return tl::unexpected("no sweep parameter is named " + *name + " (there are " + list + ")");
      }
    }
    if (*x == *y) return tl::unexpected(std::string("--x and --y must differ"));
    return Axes{*x, *y};
  }
  std::vector<std::pair<std::size_t, std::size_t>> counts;  // (distinct values, position)
  for (std::size_t i = 0; i < data.names.size(); ++i) {
    counts.emplace_back(distinct_values(data, data.names[i]).size(), i);
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (counts.size() == 1) return Axes{data.names[counts[0].second], std::nullopt};
  // The earlier of the two in sweep order goes across.
  const std::size_t first = std::min(counts[0].second, counts[1].second);
  const std::size_t second = std::max(counts[0].second, counts[1].second);
  return Axes{data.names[first], data.names[second]};
}

ScoreRange ranked_range(const std::vector<double>& scores) {
  ScoreRange range{std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()};
  for (double s : scores) {
    if (classify_score(s) != ScoreClass::Ranked) continue;
    range.lo = std::min(range.lo, s);
    range.hi = std::max(range.hi, s);
  }
  if (range.lo > range.hi) return ScoreRange{0.0, 1.0};
  return range;
}

std::vector<double> nice_ticks(double lo, double hi, int wanted) {
  const double raw = (hi - lo) / wanted;
  if (!(hi > lo) || !std::isfinite(raw) || raw <= 0.0) return {lo};
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    step = m * magnitude;
    if (step >= raw) break;
  }
  std::vector<double> ticks;
  const double first = std::ceil(lo / step) * step;
  // Bounded, so that a scale whose step vanishes against its values still ends.
  for (int n = 0; n <= 4 * wanted; ++n) {
    double v = first + step * n;
    if (!(v <= hi + step * 1e-9)) break;
    if (std::abs(v) < step * 1e-9) v = 0.0;
    if (ticks.empty() || v != ticks.back()) ticks.push_back(v);
  }
  if (ticks.empty()) ticks.push_back(lo);
  return ticks;
}

HeatGrid heat_grid(const SweepData& data, const Axes& axes) {
  HeatGrid grid;
  grid.xs = distinct_values(data, axes.x);
  grid.ys = axes.y ? distinct_values(data, *axes.y) : std::vector<double>{0.0};
  for (std::size_t i = 0; i < data.points.size(); ++i) {
    const Point& point = data.points[i];
    const auto key = cell_of(*point.candidate, axes, grid.xs, grid.ys);
    if (!key) continue;
    auto found = grid.cells.find(*key);
    if (found == grid.cells.end()) {
      grid.cells.emplace(*key, HeatCell{point.score, point.score_class, i});
    } else if (candidate_ranks_before(point.score, point.global_index, found->second.score,
                                      data.points[found->second.point].global_index)) {
      found->second = HeatCell{point.score, point.score_class, i};
    }
  }
  if (data.best) grid.best = cell_of(*data.points[*data.best].candidate, axes, grid.xs, grid.ys);
  std::vector<double> cell_scores;
  for (const auto& [key, cell] : grid.cells) cell_scores.push_back(cell.score);
  grid.range = ranked_range(cell_scores);
  return grid;
}

std::vector<std::uint64_t> index_ticks(std::uint64_t universe) {
  const std::uint64_t tick_count = universe > 200 ? 10 : universe / 10;
  std::vector<std::uint64_t> ticks;
  for (std::uint64_t k = 0; k <= tick_count; ++k) {
    ticks.push_back(
        universe > 200 ? static_cast<std::uint64_t>(static_cast<u128>(universe) * k / 10) : k * 10);
  }
  return ticks;
}

}  // namespace tilvar
