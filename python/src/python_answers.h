// The tool's answers as Python values: JSON as dicts and lists, a sweep
// answer's candidates and a walk-forward document's folds as DataFrames (one
// column per parameter, metric names in snake case), and a backtest's trades
// and equity as a DataFrame and a Series built when first asked for.
//
//   py::object frame = sweep_frame(answer);  // index global_index; fast, slow, ..., quality_score
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar::python {

// null -> None, numbers -> int or float, lists -> list, objects -> dict.
pybind11::object to_python(const qjson::Value& value);

// "equityFinal" -> "equity_final".
std::string snake_case(std::string_view name);

// An evaluated sweep's listed candidates, one row each, indexed by global
// index, with the figures the tool's answer gives them (the metric summary is
// the worker's six); benchmark_return_pct, best_global_index and
// candidates_evaluated in the frame's attrs.
pybind11::object sweep_frame(const UniverseEvaluation& evaluation);

// The walk-forward document's folds, one row each, indexed by fold: windows,
// the chosen candidate and its set, and both scores and metric summaries
// (train_..., test_...).
pybind11::object folds_frame(const qjson::Value& document);

// Times of the bars, seconds since 1970 UTC, as a DatetimeIndex in UTC.
pybind11::object utc_index(const std::vector<std::int64_t>& seconds, const char* name);

// A backtest run as Python sees it. The metrics come from the range kernel, as
// `tilvar backtest` takes them; the DataFrame of trades and the Series of
// equity are made when first read, the equity from the position loop itself
// (its EquityObserver), run again over the same request for that, so that a
// call that only wants the metrics pays for neither.
class BacktestResult {
 public:
  pybind11::object metrics;      // dict: the engine's metrics without the trade log
  pybind11::object diagnostics;  // list of dicts: the check's (errors too when lenient)

  tilvarscript_cuda_engine::TilvarScriptPlan parsed_plan;  // as parsed, params not applied
  bool applied = false;                                    // params were given

  std::vector<tilvarscript_cuda_engine::Trade> trade_log;
  // The run itself: the plan as applied, the bars, the fee, the series.
  tilvarscript_cuda_engine::BacktestRequest request;
  std::optional<tilvarscript_cuda_engine::ExternalSeriesContext> context;

  // Each bar's time, when every bar has one; else empty. Absent until asked
  // for, when it is read from the bars' timestamps.
  std::optional<std::vector<std::int64_t>> bar_times;

  pybind11::object plan();          // dict
  pybind11::object applied_plan();  // dict, or None without params
  pybind11::object trades();
  pybind11::object equity();

 private:
  const std::vector<std::int64_t>& times();

  pybind11::object trades_;
  pybind11::object equity_;
};

}  // namespace tilvar::python
