#include "python_inputs.h"

#include <pybind11/numpy.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvar_core/requests/bar_checks.h"
#include "tilvar_core/requests/bar_time.h"
#include "tilvar_core/requests/bars_file.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar::python {

namespace py = pybind11;
namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

// The Python types the inputs are told apart by, looked up once.
struct Cached {
  py::object path_like, fspath, mapping, data_frame, datetime_index, numpy_asarray, integral, real,
      is_datetime;
};

const Cached& cached() {
  static const Cached* held = [] {
    const py::module_ pandas = py::module_::import("pandas");
    return new Cached{py::module_::import("os").attr("PathLike"),
                      py::module_::import("os").attr("fspath"),
                      py::module_::import("collections.abc").attr("Mapping"),
                      pandas.attr("DataFrame"),
                      pandas.attr("DatetimeIndex"),
                      py::module_::import("numpy").attr("asarray"),
                      py::module_::import("numbers").attr("Integral"),
                      py::module_::import("numbers").attr("Real"),
                      pandas.attr("api").attr("types").attr("is_datetime64_any_dtype")};
  }();  // kept for the interpreter's life
  return *held;
}

tl::unexpected<InputFault> fault(InputFault::Kind kind, std::string message) {
  return tl::unexpected(InputFault{kind, std::move(message)});
}

bool is_path(py::handle value) {
  return py::isinstance<py::str>(value) || py::isinstance(value, cached().path_like);
}

std::string path_text(py::handle value) {
  return py::str(cached().fspath(value)).cast<std::string>();
}

// The bytes of the file at `path`, or why they cannot be read.
tl::expected<std::string, std::string> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return tl::unexpected(path + ": cannot read: " + std::strerror(errno));
  return std::move(bytes).str();
}

// A frame's or a mapping's columns by their lower-case names.
struct Columns {
  py::object source;
  std::map<std::string, py::object> by_name;  // lower-case name -> key
  std::string listed;                         // the names as given, for messages

  std::optional<py::object> find(std::string_view name) const {
    const auto found = by_name.find(std::string(name));
    if (found == by_name.end()) return std::nullopt;
    return source[found->second];
  }
};

Columns columns_of(py::handle table, bool frame) {
  Columns columns{py::reinterpret_borrow<py::object>(table), {}, {}};
  py::iterable keys = py::reinterpret_borrow<py::iterable>(frame ? table.attr("columns") : table);
  for (py::handle key : keys) {
    if (!py::isinstance<py::str>(key)) continue;
    const std::string name = key.cast<std::string>();
    columns.listed += (columns.listed.empty() ? "" : ", ") + name;
    columns.by_name.emplace(tce::text::ascii_lower(name), py::reinterpret_borrow<py::object>(key));
  }
  return columns;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

InputResult<Doubles> number_column(const py::object& column, std::string_view name) {
  try {
    return Doubles::ensure(cached().numpy_asarray(column, "float64"));
  } catch (const py::error_already_set& error) {
    return fault(InputFault::Kind::Bars, "bars are invalid: column " + std::string(name) +
                                             " does not read as numbers (" +
                                             std::string(py::str(error.value())) + ")");
  }
}

// Each bar's time in seconds since 1970 UTC, from datetime values (naive ones
// read as UTC) or from texts and whole numbers as the tool reads a time field.
InputResult<std::vector<std::int64_t>> seconds_of(const py::object& times, std::size_t count) {
  const py::module_ pandas = py::module_::import("pandas");
  std::vector<std::int64_t> seconds;
  seconds.reserve(count);
  const auto place = [](std::size_t row) { return json_bar_place(row, "timestamp"); };
  if (cached().is_datetime(times).cast<bool>()) {
    // A zone-aware index holds UTC nanoseconds already; a naive one is read as UTC.
    const py::object index = py::isinstance(times, cached().datetime_index)
                                 ? py::reinterpret_borrow<py::object>(times)
                                 : pandas.attr("DatetimeIndex")(times);
    const auto nanoseconds =
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
            index.attr("asi8"));
    const auto view = nanoseconds.unchecked<1>();
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    for (py::ssize_t i = 0; i < view.shape(0); ++i) {
      const std::int64_t ns = view(i);
      const auto row = static_cast<std::size_t>(i);
      if (ns == std::numeric_limits<std::int64_t>::min()) {
        return fault(InputFault::Kind::Bars, "bars are invalid: " + place(row) + ": no time (NaT)");
      }
      if (ns % kPerSecond != 0) {
        return fault(InputFault::Kind::Bars,
                     "bars are invalid: " + place(row) +
                         ": the time has a fraction of a second, and bar times are whole seconds");
      }
      seconds.push_back(ns / kPerSecond);
    }
    return seconds;
  }
  const py::list values = py::module_::import("numpy").attr("asarray")(times).attr("tolist")();
  for (std::size_t row = 0; row < values.size(); ++row) {
    const py::handle value = values[row];
    std::string text;
    if (py::isinstance<py::str>(value)) {
      text = value.cast<std::string>();
    } else if (py::isinstance<py::int_>(value) && !py::isinstance<py::bool_>(value)) {
      text = py::str(value).cast<std::string>();
    } else {
      return fault(InputFault::Kind::Bars,
                   "bars are invalid: " + place(row) + ": " + std::string(py::repr(value)) +
                       " is not a time (a datetime, an ISO 8601 text or epoch seconds)");
    }
    auto read = read_bar_time(text);
    if (!read)
      return fault(InputFault::Kind::Bars, "bars are invalid: " + place(row) + ": " + read.error());
    seconds.push_back(*read);
  }
  return seconds;
}

std::optional<py::object> time_column(const Columns& columns, py::handle table, bool frame) {
  if (frame) {
    py::object index = table.attr("index");
    if (py::isinstance(index, cached().datetime_index)) return index;
  }
  for (std::string_view name : {"datetime", "timestamp", "date", "time"}) {
    if (auto column = columns.find(name)) return column;
  }
  return std::nullopt;
}

InputResult<BarRecords> records_of_table(py::handle table, bool frame) {
  const Columns columns = columns_of(table, frame);
  constexpr std::array<std::string_view, 5> kNames = {"open", "high", "low", "close", "volume"};
  std::vector<Doubles> values;
  std::optional<std::size_t> count;
  for (std::string_view name : kNames) {
    std::optional<py::object> column = columns.find(name);
    if (!column) {
      if (name == "volume") break;
      return fault(InputFault::Kind::Bars, "bars are invalid: there is no " + std::string(name) +
                                               " column (the columns are " +
                                               (columns.listed.empty() ? "none" : columns.listed) +
                                               ")");
    }
    auto read = number_column(*column, name);
    if (!read) return tl::unexpected(std::move(read.error()));
    if (read->ndim() != 1 || (count && static_cast<std::size_t>(read->shape(0)) != *count)) {
      return fault(InputFault::Kind::Bars,
                   "bars are invalid: column " + std::string(name) +
                       " is not one list of the same length as the open column");
    }
    count = static_cast<std::size_t>(read->shape(0));
    values.push_back(std::move(*read));
  }
  const std::size_t n = count.value_or(0);
  BarRecords records;
  if (std::optional<py::object> times = time_column(columns, table, frame)) {
    auto read = seconds_of(*times, n);
    if (!read) return tl::unexpected(std::move(read.error()));
    records.times = std::move(*read);
    if (records.times.size() != n) {
      return fault(InputFault::Kind::Bars,
                   "bars are invalid: the times are not one list of the same length as the prices");
    }
  }
  // One pass over the columns. The times stay numbers: the engine never reads a
  // bar's time, and the JSON list writes them in the tool's one form.
  std::array<const double*, 5> column{};
  for (std::size_t c = 0; c < values.size(); ++c) column[c] = values[c].data();
  records.bars.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    tce::Bar& bar = records.bars[i];
    bar.open = column[0][i];
    bar.high = column[1][i];
    bar.low = column[2][i];
    bar.close = column[3][i];
    bar.volume = values.size() > 4 ? column[4][i] : 0.0;
  }
  return records;
}

}  // namespace

InputResult<Value> records_json(const BarRecords& records) {
  qjson::Array list;
  list.reserve(records.bars.size());
  bool finite = true;
  for (std::size_t i = 0; i < records.bars.size(); ++i) {
    const tce::Bar& bar = records.bars[i];
    qjson::Array entry;
    entry.reserve(6);
    entry.emplace_back(records.times.empty() ? Value() : Value(normal_bar_time(records.times[i])));
    for (double v : {bar.open, bar.high, bar.low, bar.close, bar.volume}) {
      finite = finite && std::isfinite(v);
      entry.push_back(Value::from_f64(v));
    }
    list.emplace_back(std::move(entry));
  }
  if (!finite) {
    // No JSON number is NaN: the tool's own check names every such value.
    auto checked = check_bars(records.bars, {}, json_bar_place, {.odd_bars_allowed = false});
    return fault(InputFault::Kind::Bars,
                 "bars are invalid: " +
                     (checked ? std::string("a value is not finite") : std::move(checked.error())));
  }
  return Value(std::move(list));
}

InputResult<ContractText> contract_of(py::handle contract) {
  if (py::isinstance<py::str>(contract)) {
    std::string text = contract.cast<std::string>();
    if (text.find('\n') != std::string::npos) return ContractText{std::move(text), "contract"};
  } else if (!is_path(contract)) {
    return fault(InputFault::Kind::Argument,
                 "contract must be the contract's text or the path of its file");
  }
  const std::string path = path_text(contract);
  auto bytes = file_bytes(path);
  if (!bytes) return fault(InputFault::Kind::Contract, std::move(bytes.error()));
  return ContractText{std::move(*bytes), path};
}

InputResult<std::optional<BarRecords>> bar_records_of(py::handle bars) {
  if (is_path(bars)) return std::optional<BarRecords>();
  const bool frame = py::isinstance(bars, cached().data_frame);
  if (!frame && !py::isinstance(bars, cached().mapping)) {
    return fault(InputFault::Kind::Argument,
                 "bars must be a DataFrame, a dict of columns or the path of a bars file");
  }
  auto records = records_of_table(bars, frame);
  if (!records) return tl::unexpected(std::move(records.error()));
  return std::optional<BarRecords>(std::move(*records));
}

InputResult<Value> bars_member_of(py::handle bars) {
  auto records = bar_records_of(bars);
  if (!records) return tl::unexpected(std::move(records.error()));
  if (*records) return records_json(**records);
  const std::string path = path_text(bars);
  auto bytes = file_bytes(path);
  if (!bytes) return fault(InputFault::Kind::Bars, std::move(bytes.error()));
  auto read = bars_from_file_text(std::move(*bytes), path, BarsFileOptions());
  if (!read) return fault(InputFault::Kind::Bars, std::move(read.error()));
  return std::move(*read);
}

InputResult<Value> external_member_of(py::handle external) {
  const bool frame = py::isinstance(external, py::module_::import("pandas").attr("DataFrame"));
  if (!frame && !py::isinstance(external, py::module_::import("collections.abc").attr("Mapping"))) {
    return fault(InputFault::Kind::Argument,
                 "external must be a dict (or DataFrame) of series, one entry per bar");
  }
  qjson::Object series;
  for (auto item : py::iterable(external.attr("items")())) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    const std::string name = py::str(pair[0]).cast<std::string>();
    Doubles values;
    try {
      values = Doubles::ensure(
          py::module_::import("pandas")
              .attr("to_numeric")(py::module_::import("numpy").attr("asarray")(pair[1], "object"))
              .attr("astype")("float64"));
    } catch (const py::error_already_set& error) {
      return fault(InputFault::Kind::Argument, "external series " + name +
                                                   " does not read as numbers or None (" +
                                                   std::string(py::str(error.value())) + ")");
    }
    qjson::Array entries;
    entries.reserve(static_cast<std::size_t>(values.size()));
    for (py::ssize_t i = 0; i < values.size(); ++i) {
      const double v = values.data()[i];
      entries.push_back(std::isnan(v) ? Value() : Value::from_f64(v));
    }
    if (!series.emplace(name, std::move(entries)).second) {
      return fault(InputFault::Kind::Argument, "external series " + name + " is given twice");
    }
  }
  return Value(std::move(series));
}

InputResult<Value> params_member_of(py::handle params) {
  const bool mapping = py::isinstance(params, cached().mapping);
  py::iterable pairs = py::reinterpret_borrow<py::iterable>(
      mapping ? py::object(params.attr("items")()) : py::reinterpret_borrow<py::object>(params));
  qjson::Array list;
  for (py::handle item : pairs) {
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    if (pair.size() != 2 || !py::isinstance<py::str>(pair[0])) {
      return fault(InputFault::Kind::Argument,
                   "params must be a dict of names to numbers or a list of (name, number) pairs");
    }
    auto value = number_of(pair[1], "a parameter value");
    if (!value) return tl::unexpected(std::move(value.error()));
    qjson::Array entry;
    entry.emplace_back(pair[0].cast<std::string>());
    entry.push_back(std::move(*value));
    list.emplace_back(std::move(entry));
  }
  return Value(std::move(list));
}

InputResult<Value> count_of(py::handle value, const char* argument) {
  if (py::isinstance<py::bool_>(value) || !py::isinstance(value, cached().integral)) {
    return fault(InputFault::Kind::Argument, std::string(argument) + " must be a whole number");
  }
  const py::int_ number = py::int_(py::reinterpret_borrow<py::object>(value));
  if (number < py::int_(0)) return Value::signed_integer(number.cast<std::int64_t>());
  if (number > py::int_(std::numeric_limits<std::uint64_t>::max())) {
    return fault(InputFault::Kind::Argument, std::string(argument) + " is too large");
  }
  return Value::unsigned_integer(number.cast<std::uint64_t>());
}

InputResult<Value> number_of(py::handle value, const char* argument) {
  if (py::isinstance<py::bool_>(value) || !py::isinstance(value, cached().real)) {
    return fault(InputFault::Kind::Argument, std::string(argument) + " must be a number");
  }
  return Value::from_f64(py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>());
}

}  // namespace tilvar::python
