#include "python_answers.h"

#include <pybind11/numpy.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <limits>

#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/requests/bar_checks.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"

namespace tilvar::python {

namespace py = pybind11;
using qjson::Value;

namespace {

const qjson::Array kNoValues;

const qjson::Array& array_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->is_array() ? found->as_array() : kNoValues;
}

// One column of `rows` values: whole numbers as int64 when every value is one,
// else float64 with null as NaN.
using Cell = std::function<const Value*(std::size_t row)>;

py::object column(std::size_t rows, const Cell& cell) {
  bool whole = rows > 0;
  for (std::size_t i = 0; i < rows && whole; ++i) {
    const Value* v = cell(i);
    whole =
        v != nullptr && (v->kind() == qjson::Kind::Unsigned || v->kind() == qjson::Kind::Negative);
  }
  if (whole) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows));
    std::int64_t* data = out.mutable_data();
    for (std::size_t i = 0; i < rows; ++i) {
      const Value* v = cell(i);
      data[i] = v->kind() == qjson::Kind::Unsigned ? static_cast<std::int64_t>(v->as_unsigned())
                                                   : v->as_negative();
    }
    return py::object(std::move(out));
  }
  py::array_t<double> out(static_cast<py::ssize_t>(rows));
  double* data = out.mutable_data();
  for (std::size_t i = 0; i < rows; ++i) {
    const Value* v = cell(i);
    data[i] = v != nullptr && v->is_number() ? v->number_as_f64()
                                             : std::numeric_limits<double>::quiet_NaN();
  }
  return py::object(std::move(out));
}

// The columns of a candidate's set, named by the first row's names.
void add_param_columns(py::dict& columns, const std::vector<const Value*>& rows) {
  if (rows.empty()) return;
  const qjson::Array& first = array_at(*rows.front(), "params");
  for (std::size_t p = 0; p < first.size(); ++p) {
    const std::string name(first[p].as_array()[0].as_string());
    columns[py::str(name)] = column(rows.size(), [&](std::size_t i) -> const Value* {
      const qjson::Array& set = array_at(*rows[i], "params");
      return p < set.size() ? &set[p].as_array()[1] : nullptr;
    });
  }
}

// prefix + each metric of the summary under `key`, by the first row's names.
void add_metric_columns(py::dict& columns, const std::vector<const Value*>& rows,
                        std::string_view key, const std::string& prefix) {
  if (rows.empty()) return;
  const Value* first = rows.front()->find(key);
  if (first == nullptr || !first->is_object()) return;
  for (const auto& [name, unused] : first->as_object()) {
    const std::string metric = name;
    columns[py::str(prefix + snake_case(metric))] =
        column(rows.size(), [&](std::size_t i) -> const Value* {
          const Value* summary = rows[i]->find(key);
          return summary != nullptr ? summary->find(metric) : nullptr;
        });
  }
}

// The columns as a DataFrame indexed by the column `index`, which is taken out.
py::object frame_of(py::dict columns, const char* index) {
  const py::module_ pandas = py::module_::import("pandas");
  py::object by = pandas.attr("Index")(columns[index], py::arg("name") = index);
  PyDict_DelItemString(columns.ptr(), index);
  return pandas.attr("DataFrame")(columns, py::arg("index") = by);
}

}  // namespace

py::object to_python(const Value& value) {
  switch (value.kind()) {
    case qjson::Kind::Null:
      return py::none();
    case qjson::Kind::Boolean:
      return py::bool_(value.as_bool());
    case qjson::Kind::Unsigned:
      return py::int_(value.as_unsigned());
    case qjson::Kind::Negative:
      return py::int_(value.as_negative());
    case qjson::Kind::Float:
      return py::float_(value.as_float());
    case qjson::Kind::String:
      return py::str(std::string(value.as_string()));
    case qjson::Kind::Array: {
      py::list list;
      for (const Value& element : value.as_array()) list.append(to_python(element));
      return py::object(std::move(list));
    }
    case qjson::Kind::Object: {
      py::dict dict;
      for (const auto& [key, member] : value.as_object()) dict[py::str(key)] = to_python(member);
      return py::object(std::move(dict));
    }
  }
  return py::none();
}

std::string snake_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c)) != 0) {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

py::object sweep_frame(const UniverseEvaluation& evaluation) {
  const std::vector<CandidateOutcome>& rows = evaluation.listed;
  const auto n = static_cast<py::ssize_t>(rows.size());
  const std::size_t params = rows.empty() ? 0 : rows.front().params.size();
  // One pass over the rows, each written into every column at once: the
  // outcomes lie apart in memory, and a pass per column would fetch each again.
  py::array_t<std::int64_t> index(n), bars(n), trades(n);
  std::vector<py::array_t<double>> reals;
  for (std::size_t c = 0; c < params + 5; ++c) reals.emplace_back(n);
  std::vector<double*> real(reals.size());
  for (std::size_t c = 0; c < reals.size(); ++c) real[c] = reals[c].mutable_data();
  std::int64_t* index_at = index.mutable_data();
  std::int64_t* bars_at = bars.mutable_data();
  std::int64_t* trades_at = trades.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    const CandidateOutcome& row = rows[static_cast<std::size_t>(i)];
    index_at[i] = static_cast<std::int64_t>(row.global_index);
    for (std::size_t p = 0; p < params; ++p) {
      real[p][i] =
          p < row.params.size() ? row.params[p].second : std::numeric_limits<double>::quiet_NaN();
    }
    // The worker's six-member summary (metric_summary), each a field of the metrics.
    real[params][i] = row.quality_score;
    bars_at[i] = static_cast<std::int64_t>(row.metrics.bars_processed);
    trades_at[i] = static_cast<std::int64_t>(row.metrics.trades);
    real[params + 1][i] = row.metrics.equity_final;
    real[params + 2][i] = row.metrics.max_drawdown_pct;
    real[params + 3][i] = row.metrics.pnl_pct;
    real[params + 4][i] = row.metrics.win_rate_pct;
  }
  py::dict columns;
  for (std::size_t p = 0; p < params; ++p)
    columns[py::str(rows.front().params[p].first)] = reals[p];
  columns["quality_score"] = reals[params];
  columns["bars_processed"] = bars;
  columns["closed_trades"] = trades;
  columns["equity_final"] = reals[params + 1];
  columns["max_drawdown_pct"] = reals[params + 2];
  columns["total_return_pct"] = reals[params + 3];
  columns["win_rate_pct"] = reals[params + 4];
  const py::module_ pandas = py::module_::import("pandas");
  py::object frame = pandas.attr("DataFrame")(
      columns, py::arg("index") = pandas.attr("Index")(index, py::arg("name") = "global_index"));
  py::object attrs = frame.attr("attrs");
  attrs["benchmark_return_pct"] = evaluation.benchmark_return_pct;
  attrs["best_global_index"] =
      evaluation.best ? py::object(py::int_(evaluation.best->global_index)) : py::none();
  attrs["candidates_evaluated"] = evaluation.candidates_evaluated;
  return frame;
}

py::object folds_frame(const Value& document) {
  std::vector<const Value*> rows;
  for (const Value& fold : array_at(document, "folds")) rows.push_back(&fold);
  py::dict columns;
  columns["fold"] = column(rows.size(), [&](std::size_t i) { return rows[i]->find("fold"); });
  for (const auto& [key, prefix] :
       {std::pair{"trainWindow", "train"}, std::pair{"testWindow", "test"}}) {
    for (std::size_t end = 0; end < 2; ++end) {
      columns[py::str(std::string(prefix) + (end == 0 ? "_start" : "_end"))] =
          column(rows.size(), [&, key = key](std::size_t i) -> const Value* {
            const qjson::Array& window = array_at(*rows[i], key);
            return end < window.size() ? &window[end] : nullptr;
          });
    }
  }
  columns["best_global_index"] =
      column(rows.size(), [&](std::size_t i) { return rows[i]->find("bestGlobalIndex"); });
  add_param_columns(columns, rows);
  columns["train_quality_score"] =
      column(rows.size(), [&](std::size_t i) { return rows[i]->find("trainQualityScore"); });
  add_metric_columns(columns, rows, "trainMetrics", "train_");
  columns["test_quality_score"] =
      column(rows.size(), [&](std::size_t i) { return rows[i]->find("testQualityScore"); });
  add_metric_columns(columns, rows, "testMetrics", "test_");
  return frame_of(columns, "fold");
}

py::object utc_index(const std::vector<std::int64_t>& seconds, const char* name) {
  py::array_t<std::int64_t> nanoseconds(static_cast<py::ssize_t>(seconds.size()));
  std::int64_t* data = nanoseconds.mutable_data();
  for (std::size_t i = 0; i < seconds.size(); ++i) data[i] = seconds[i] * 1'000'000'000;
  py::object index = py::module_::import("pandas").attr("DatetimeIndex")(
      nanoseconds.attr("view")("datetime64[ns]"));
  index = index.attr("tz_localize")("UTC");
  return index.attr("rename")(name);
}

const std::vector<std::int64_t>& BacktestResult::times() {
  if (!bar_times) {
    bar_times = iso_times(request.bars);
    if (bar_times->size() != request.bars.size()) bar_times->clear();
  }
  return *bar_times;
}

namespace {

// The equity path: each visited bar's equity, except that a bar at which a
// position closed shows the cash after it, so the path ends with the final
// cash (as the backtest chart draws it).
class EquityPath final : public tilvarscript_cuda_engine::cpu::EquityObserver {
 public:
  void on_bar(std::size_t bar, double equity) override { path.emplace_back(bar, equity); }
  void on_exit(std::size_t bar, double equity) override {
    if (!path.empty() && path.back().first == bar) path.back().second = equity;
  }
  std::vector<std::pair<std::size_t, double>> path;
};

}  // namespace

py::object BacktestResult::plan() { return to_python(plan_to_json(parsed_plan)); }

py::object BacktestResult::applied_plan() {
  return applied ? to_python(plan_to_json(request.plan)) : py::none();
}

py::object BacktestResult::trades() {
  if (trades_) return trades_;
  const std::vector<std::int64_t>& times = this->times();
  const std::size_t n = trade_log.size();
  py::array_t<std::int64_t> entry(static_cast<py::ssize_t>(n)), exit(static_cast<py::ssize_t>(n)),
      held(static_cast<py::ssize_t>(n));
  py::array_t<double> entry_price(static_cast<py::ssize_t>(n)),
      exit_price(static_cast<py::ssize_t>(n)), pnl(static_cast<py::ssize_t>(n));
  py::list side, reason;
  std::vector<std::int64_t> entry_times, exit_times;
  for (std::size_t i = 0; i < n; ++i) {
    const tilvarscript_cuda_engine::Trade& t = trade_log[i];
    entry.mutable_data()[i] = static_cast<std::int64_t>(t.entry_index);
    exit.mutable_data()[i] = static_cast<std::int64_t>(t.exit_index);
    held.mutable_data()[i] = static_cast<std::int64_t>(t.exit_index - t.entry_index);
    entry_price.mutable_data()[i] = t.entry_price;
    exit_price.mutable_data()[i] = t.exit_price;
    pnl.mutable_data()[i] = t.pnl_pct;
    side.append(t.side);
    reason.append(t.reason);
    if (!times.empty()) {
      entry_times.push_back(times[t.entry_index]);
      exit_times.push_back(times[t.exit_index]);
    }
  }
  py::dict columns;
  columns["side"] = side;
  columns["entry_index"] = entry;
  columns["exit_index"] = exit;
  if (!times.empty()) {
    columns["entry_time"] = utc_index(entry_times, "entry_time");
    columns["exit_time"] = utc_index(exit_times, "exit_time");
  }
  columns["entry_price"] = entry_price;
  columns["exit_price"] = exit_price;
  columns["bars_held"] = held;
  columns["return_pct"] = pnl;
  columns["reason"] = reason;
  trades_ = py::module_::import("pandas").attr("DataFrame")(columns);
  return trades_;
}

py::object BacktestResult::equity() {
  if (equity_) return equity_;
  EquityPath seen;
  {
    py::gil_scoped_release unlocked;
    auto run = tilvarscript_cuda_engine::cpu::run_reference_from_entry(
        request, context ? &*context : nullptr, tilvarscript_cuda_engine::cpu::kFirstEntryBar,
        &seen);
    // The same request ran once already, so it cannot fail now.
    if (!run) seen.path.clear();
  }
  const std::vector<std::pair<std::size_t, double>>& equity_path = seen.path;
  const std::vector<std::int64_t>& times = this->times();
  const std::size_t n = equity_path.size();
  py::array_t<double> values(static_cast<py::ssize_t>(n));
  std::vector<std::int64_t> at;
  py::array_t<std::int64_t> bars(static_cast<py::ssize_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    values.mutable_data()[i] = equity_path[i].second;
    bars.mutable_data()[i] = static_cast<std::int64_t>(equity_path[i].first);
    if (!times.empty()) at.push_back(times[equity_path[i].first]);
  }
  const py::module_ pandas = py::module_::import("pandas");
  py::object index =
      times.empty() ? pandas.attr("Index")(bars, py::arg("name") = "bar") : utc_index(at, "time");
  equity_ = pandas.attr("Series")(values, py::arg("index") = index, py::arg("name") = "equity");
  return equity_;
}

}  // namespace tilvar::python
