// What a Python caller hands the module, turned into the members of the tool's
// JSON input documents, so that every function runs exactly what the tool runs
// on the same input: bars from a DataFrame, a dict of arrays or a file path; a
// contract from its text or its file; parameter sets and external series.
//
// A DataFrame's or a dict's columns are found by name in any case: `open`,
// `high`, `low`, `close`, `volume` (0 when there is none), and the times from a
// DatetimeIndex or a `datetime`, `timestamp`, `date` or `time` column (datetime
// values, ISO 8601 texts or epoch seconds or milliseconds). Naive times are
// UTC; every time is written as the tool stores it, YYYY-MM-DDTHH:MM:SSZ.
// Reading a path is this front end's own work: the bytes are read here and
// handed to the library's readers, which read no file themselves.
//
//   auto bars = bars_member_of(frame);           // [[time, open, high, low, close, volume], ...]
//   auto contract = contract_of(path_or_text);   // {text, "fixtures/contract.tilvar"}
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar::python {

// A failure of an input, with the kind of error it raises.
struct InputFault {
  enum class Kind { Contract, Bars, Argument };
  Kind kind = Kind::Argument;
  std::string message;
};

template <typename T>
using InputResult = tl::expected<T, InputFault>;

// The contract's text and the name its diagnostics give it: a str holding a
// line feed is the text itself ("contract"); a path (a str without one, or an
// os.PathLike) is read, and named as given.
struct ContractText {
  std::string text;
  std::string file;
};
[[nodiscard]] InputResult<ContractText> contract_of(pybind11::handle contract);

// Bars given as columns, read into the engine's records in one pass, and each
// bar's time (seconds since 1970 UTC; empty when the bars carry none), which
// the records themselves do not carry: the engine never reads it. The records
// are not checked yet: check_bar_records does that, as the commands do.
struct BarRecords {
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  std::vector<std::int64_t> times;
};

// The records of a DataFrame or a dict of columns; nothing for a path, whose
// file the commands' own reader reads.
[[nodiscard]] InputResult<std::optional<BarRecords>> bar_records_of(pybind11::handle bars);

// The records as that JSON list.
[[nodiscard]] InputResult<qjson::Value> records_json(const BarRecords& records);

// The bars as the JSON list a document's "bars" member holds: array-form bars
// [timestamp or null, open, high, low, close, volume]. Faults in the values
// themselves (not finite, prices at or below 0, times out of order) are left to
// the commands' own checks, so that the messages are theirs; a value that no
// JSON number can carry (NaN, an infinity) is refused here in the same words.
[[nodiscard]] InputResult<qjson::Value> bars_member_of(pybind11::handle bars);

// {"NAME": [number or null, ...], ...} from a mapping (or DataFrame) of
// array-likes; a NaN or None entry is null, an absent value.
[[nodiscard]] InputResult<qjson::Value> external_member_of(pybind11::handle external);

// [[name, number], ...] from a mapping of names to numbers or a sequence of
// (name, number) pairs.
[[nodiscard]] InputResult<qjson::Value> params_member_of(pybind11::handle params);

// A whole number as the document carries it: negative numbers stay negative,
// so that the commands refuse them in their own words.
[[nodiscard]] InputResult<qjson::Value> count_of(pybind11::handle value, const char* argument);

// A number as the document carries it (a float; not finite becomes null, which
// the commands refuse).
[[nodiscard]] InputResult<qjson::Value> number_of(pybind11::handle value, const char* argument);

}  // namespace tilvar::python
