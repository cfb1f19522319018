// `import tilvar`: the tool's backtest, sweep, walk-forward and check as
// Python functions. Each builds the very input document the tool builds from
// its files and options and runs the same library commands on it, so the
// numbers are the tool's bit for bit. The interpreter's lock is released while
// the engine works; between chunks a long run takes the lock back for a moment
// to look for a pending signal, and Ctrl-C then stops it and raises
// KeyboardInterrupt.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "author_run.h"
#include "python_answers.h"
#include "python_inputs.h"
#include "qjson/reader.h"
#include "tilvar_core/contracts/contract_check.h"
#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/evaluation/engine_commands.h"
#include "tilvar_core/evaluation/run_hooks.h"
#include "tilvar_core/evaluation/walk_forward.h"
#include "tilvar_core/requests/bar_checks.h"
#include "tilvar_core/requests/bar_time.h"
#include "tilvar_core/requests/bar_time_members.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace py = pybind11;
namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace tilvar::python {

namespace {

// ---------------------------------------------------------------------------
// Errors and warnings.

struct ErrorClasses {
  py::object error, contract, bars, argument;
  py::object contract_warning, bars_warning;
};

ErrorClasses& classes() {
  static ErrorClasses* held = new ErrorClasses();  // lives as long as the interpreter
  return *held;
}

[[noreturn]] void raise(const py::object& type, const std::string& message,
                        py::object diagnostics = py::list()) {
  py::object error = type(message);
  error.attr("diagnostics") = std::move(diagnostics);
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_fault(const InputFault& fault) {
  switch (fault.kind) {
    case InputFault::Kind::Contract:
      raise(classes().contract, fault.message);
    case InputFault::Kind::Bars:
      raise(classes().bars, fault.message);
    case InputFault::Kind::Argument:
      break;
  }
  raise(classes().argument, fault.message);
}

template <typename T>
T taken(InputResult<T> result) {
  if (!result) raise_fault(result.error());
  return std::move(*result);
}

py::object diagnostics_list(const std::vector<Diagnostic>& diagnostics) {
  return to_python(diagnostics_to_json(diagnostics));
}

void warn(const py::object& category, const std::string& message) {
  py::module_::import("warnings").attr("warn")(message, category, py::arg("stacklevel") = 2);
}

// The check's warnings and the odd bars' as Python warnings; diagnostics that
// are errors (a lenient run) stay on the result only.
void warn_about(const AuthorRun& run, const std::string& file) {
  for (const std::string& line : run.input_warnings) {
    std::string text = line;
    if (text.ends_with('\n')) text.pop_back();
    if (text.starts_with("warning: ")) text.erase(0, 9);
    warn(classes().bars_warning, text);
  }
  for (const Diagnostic& d : run.diagnostics) {
    if (d.severity == Severity::Warning) warn(classes().contract_warning, diagnostic_line(file, d));
  }
}

// ---------------------------------------------------------------------------
// Running without the lock, with Ctrl-C.

// The hooks of a long run: each progress report takes the lock for a moment
// and lets Python look at its signals; a raised error (KeyboardInterrupt from
// Ctrl-C) stops the run at the next chunk and is raised once it returns.
class Interruptible {
 public:
  Interruptible() = default;
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

  RunHooks hooks() {
    return RunHooks{.progress = [this](std::uint64_t, std::uint64_t) { poll(); },
                    .cancel = &cancel_};
  }

  // With the lock held, after the run.
  void raise_if_interrupted() {
    if (type_ == nullptr) return;
    PyErr_Restore(type_, value_, trace_);
    type_ = value_ = trace_ = nullptr;
    throw py::error_already_set();
  }

 private:
  void poll() {
    if (cancel_.load()) return;
    py::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&type_, &value_, &trace_);
      cancel_.store(true);
    }
  }

  std::atomic<bool> cancel_ = false;
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
};

AuthorRun finished(tl::expected<AuthorRun, AuthorFailure> run, Interruptible* interruptible,
                   const std::string& file) {
  if (interruptible != nullptr) interruptible->raise_if_interrupted();
  if (!run) {
    AuthorFailure& failure = run.error();
    switch (failure.kind) {
      case FailureKind::Contract:
        raise(classes().contract, failure.message, diagnostics_list(failure.diagnostics));
      case FailureKind::Bars:
        raise(classes().bars, failure.message);
      case FailureKind::Argument:
        raise(classes().argument, failure.message);
      case FailureKind::Cancelled:
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
      case FailureKind::Engine:
        break;
    }
    raise(classes().error, failure.message);
  }
  warn_about(*run, file);
  return std::move(*run);
}

// What the machine can give without swapping, as the tool reads it.
std::uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  while (meminfo >> key >> kib) {
    if (key == "MemAvailable:") {
      return kib > std::numeric_limits<std::uint64_t>::max() / 1024 ? kib : kib * 1024;
    }
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::numeric_limits<std::uint64_t>::max();
}

std::size_t thread_count(const py::object& threads) {
  if (threads.is_none()) return default_thread_count();
  const Value count = taken(count_of(threads, "threads"));
  if (!count.is_number() || count.kind() != qjson::Kind::Unsigned || count.as_unsigned() == 0) {
    raise(classes().argument, "threads must be at least 1");
  }
  return static_cast<std::size_t>(count.as_unsigned());
}

// The members every author command's document shares.
qjson::Object document_of(const ContractText& contract, const py::object& bars,
                          const py::object& external, bool allow_odd_bars) {
  qjson::Object document;
  document.emplace("contract", contract.text);
  document.emplace("bars", taken(bars_member_of(bars)));
  if (!external.is_none()) document.emplace("external", taken(external_member_of(external)));
  if (allow_odd_bars) document.emplace("allowOddBars", true);
  return document;
}

// ---------------------------------------------------------------------------
// backtest

BacktestResult backtest(const py::object& contract, const py::object& bars,
                        const py::object& fee_bps, const py::object& params,
                        const py::object& external, bool lenient, bool allow_odd_bars) {
  const ContractText text = taken(contract_of(contract));
  // Columns without external series skip the JSON list: the records are
  // checked as the command checks a document's bars and take their place.
  std::optional<BarRecords> records = taken(bar_records_of(bars));
  const bool typed = records.has_value() && external.is_none();
  qjson::Object document;
  document.emplace("contract", text.text);
  document.emplace("bars", typed     ? Value(qjson::Array{})
                           : records ? taken(records_json(*records))
                                     : taken(bars_member_of(bars)));
  if (!external.is_none()) document.emplace("external", taken(external_member_of(external)));
  if (allow_odd_bars) document.emplace("allowOddBars", true);
  document.emplace("feeBps", taken(number_of(fee_bps, "fee_bps")));
  if (!params.is_none()) document.emplace("params", taken(params_member_of(params)));

  BacktestResult result;
  // backtest_command's run, kept typed: the range kernel over the plan as
  // applied, whose metrics are the reference loop's bit for bit.
  const auto command = [&](const Value& input) -> tl::expected<Value, std::string> {
    if (typed) {
      auto checked = check_bar_records(records->bars, records->times, allow_odd_bars);
      if (!checked) return failure(std::move(checked.error()));
    }
    auto read = read_backtest_input(input);
    if (!read) return failure(std::move(read.error()));
    BacktestInput& in = *read;
    if (typed) {
      in.bars = std::move(records->bars);
      result.bar_times = std::move(records->times);
    }
    result.parsed_plan = std::move(in.plan);
    result.applied = in.params.has_value();
    result.request.plan = result.applied
                              ? tce::apply_sweep_params_to_plan(result.parsed_plan, *in.params)
                              : result.parsed_plan;
    result.request.bars = std::move(in.bars);
    result.request.fee_bps = in.fee_bps;
    result.context = std::move(in.context);
    auto metrics = tce::cpu::run_candidate_range(
        {.plans = std::span<const tce::TilvarScriptPlan>(&result.request.plan, 1),
         .bars = result.request.bars,
         .fee_bps = result.request.fee_bps,
         .context = result.context ? &*result.context : nullptr,
         .first_entry_bar = tce::cpu::kFirstEntryBar});
    if (!metrics) return failure(metrics.error().render());
    result.trade_log = std::move(metrics->front().trade_log);
    metrics->front().trade_log.clear();
    Value summary = tce::metrics_to_json(metrics->front());
    summary.as_object().erase("trade_log");
    return qjson::Object{{"metrics", std::move(summary)}};
  };
  tl::expected<AuthorRun, AuthorFailure> run;
  {
    py::gil_scoped_release unlocked;
    run = run_author_command(Value(std::move(document)),
                             {.file = text.file, .use = ContractUse::Backtest, .lenient = lenient},
                             command);
  }
  const AuthorRun done = finished(std::move(run), nullptr, text.file);
  result.metrics = to_python(*done.answer.find("metrics"));
  result.diagnostics = diagnostics_list(done.diagnostics);
  return result;
}

// ---------------------------------------------------------------------------
// sweep

py::object sweep(const py::object& contract, const py::object& bars, const py::object& universe,
                 const py::object& fee_bps, const py::object& top, const py::object& range,
                 const py::object& threads, const py::object& external, bool lenient,
                 bool allow_odd_bars) {
  const ContractText text = taken(contract_of(contract));
  qjson::Object document = document_of(text, bars, external, allow_odd_bars);
  const Value size = taken(count_of(universe, "universe"));
  document.emplace("universeSize", size);
  if (range.is_none()) {
    document.emplace("start", Value::unsigned_integer(0));
    document.emplace("end", size);
  } else {
    py::object bounds = range;
    if (py::isinstance(range, py::module_::import("builtins").attr("range"))) {
      if (range.attr("step").cast<py::int_>().cast<long long>() != 1) {
        raise(classes().argument, "range must be (start, end) or a range with step 1");
      }
      bounds = py::make_tuple(range.attr("start"), range.attr("stop"));
    }
    const py::sequence pair = py::reinterpret_borrow<py::sequence>(bounds);
    if (pair.size() != 2) raise(classes().argument, "range must be (start, end)");
    document.emplace("start", taken(count_of(pair[0], "range start")));
    document.emplace("end", taken(count_of(pair[1], "range end")));
  }
  document.emplace("feeBps", taken(number_of(fee_bps, "fee_bps")));

  SweepOptions options;
  options.threads = thread_count(threads);
  if (!top.is_none()) {
    const Value k = taken(count_of(top, "top"));
    if (k.kind() != qjson::Kind::Unsigned || k.as_unsigned() == 0) {
      raise(classes().argument, "top must be at least 1");
    }
    options.top = static_cast<std::size_t>(k.as_unsigned());
  }
  options.memory_available = available_memory();
  Interruptible interruptible;
  options.hooks = interruptible.hooks();
  // The evaluation is taken typed, as the tool's sweep takes it before it
  // writes its answer: the rows go into columns without a JSON answer between.
  UniverseEvaluation evaluation;
  std::optional<Value> window;
  const auto command = [&](const Value& input) -> tl::expected<Value, std::string> {
    auto read = read_sweep_input(input, options);
    if (!read) return failure(std::move(read.error()));
    auto evaluated = evaluate_sweep(*read, options);
    if (!evaluated) return failure(std::move(evaluated.error()));
    evaluation = std::move(*evaluated);
    window = window_times(read->bars, 0, read->bars.size());
    return qjson::Object{{"ok", true}};
  };
  tl::expected<AuthorRun, AuthorFailure> run;
  {
    py::gil_scoped_release unlocked;
    run = run_author_command(Value(std::move(document)),
                             {.file = text.file, .use = ContractUse::Sweep, .lenient = lenient},
                             command);
  }
  const AuthorRun done = finished(std::move(run), &interruptible, text.file);
  py::object frame = sweep_frame(evaluation);
  {
    // Freeing a large listing takes a while; other threads may run meanwhile.
    py::gil_scoped_release unlocked;
    evaluation = UniverseEvaluation();
  }
  py::object attrs = frame.attr("attrs");
  attrs["window_times"] = window ? py::object(py::tuple(to_python(*window))) : py::none();
  attrs["diagnostics"] = diagnostics_list(done.diagnostics);
  return frame;
}

// ---------------------------------------------------------------------------
// walk_forward

struct WalkForwardResult {
  py::object folds;
  py::object out_of_sample;
  py::object document;
  py::object walk_forward_id;
  py::object diagnostics;
};

WalkForwardResult walk_forward(const py::object& contract, const py::object& bars,
                               const py::object& universe, const py::object& train,
                               const py::object& test, const py::object& step,
                               const py::object& fee_bps, const py::object& start,
                               const py::object& end, const py::object& external,
                               const py::object& threads, bool lenient, bool allow_odd_bars) {
  const ContractText text = taken(contract_of(contract));
  qjson::Object document = document_of(text, bars, external, allow_odd_bars);
  document.emplace("universeSize", taken(count_of(universe, "universe")));
  document.emplace("train", taken(count_of(train, "train")));
  document.emplace("test", taken(count_of(test, "test")));
  if (!step.is_none()) document.emplace("step", taken(count_of(step, "step")));
  if (!start.is_none()) document.emplace("from", taken(count_of(start, "start")));
  if (!end.is_none()) document.emplace("to", taken(count_of(end, "end")));
  document.emplace("feeBps", taken(number_of(fee_bps, "fee_bps")));

  WalkForwardOptions options;
  options.threads = thread_count(threads);
  options.memory_available = available_memory();
  Interruptible interruptible;
  options.hooks = interruptible.hooks();
  tl::expected<AuthorRun, AuthorFailure> run;
  {
    py::gil_scoped_release unlocked;
    run = run_author_command(
        Value(std::move(document)),
        {.file = text.file, .use = ContractUse::Sweep, .lenient = lenient},
        [&options](const Value& input) { return walk_forward_command(input, options); });
  }
  const AuthorRun done = finished(std::move(run), &interruptible, text.file);
  WalkForwardResult result;
  result.folds = folds_frame(done.answer);
  py::dict figures;
  if (const Value* out = done.answer.find("outOfSample"); out != nullptr && out->is_object()) {
    for (const auto& [key, value] : out->as_object())
      figures[py::str(snake_case(key))] = to_python(value);
  }
  result.out_of_sample = figures;
  result.document = to_python(done.answer);
  result.walk_forward_id = result.document.attr("get")("walkForwardId");
  result.diagnostics = diagnostics_list(done.diagnostics);
  return result;
}

// ---------------------------------------------------------------------------
// check

py::object check(const py::object& contract, const py::object& bars, bool allow_odd_bars) {
  const ContractText text = taken(contract_of(contract));
  std::optional<std::vector<tce::Bar>> read;
  if (!bars.is_none()) {
    qjson::Object input{{"bars", taken(bars_member_of(bars))}};
    if (allow_odd_bars) input.emplace("allowOddBars", true);
    // The bars read as `tilvar check --bars` reads them, through the one run
    // that gathers their warnings and words their faults (there is no contract
    // in its document, so nothing else is checked there).
    auto run = run_author_command(Value(qjson::Object{}), {}, [&](const Value&) {
      auto members = bars_member(Value(std::move(input)));
      if (!members) return tl::expected<Value, std::string>(failure(std::move(members.error())));
      read = std::move(*members);
      return tl::expected<Value, std::string>(Value(qjson::Object{}));
    });
    finished(std::move(run), nullptr, text.file);
  }
  if (auto lines = check_contract_text(text.text); !lines) raise(classes().contract, lines.error());
  if (auto plan = tce::parse_tilvarscript_plan(text.text)) {
    if (auto within = check_contract_limits(*plan); !within)
      raise(classes().contract, within.error());
  }
  ContractCheckRequest request;
  request.text = text.text;
  if (read) request.bars = std::span<const tce::Bar>(*read);
  ContractCheck checked;
  {
    py::gil_scoped_release unlocked;
    checked = check_contract(request);
  }
  py::dict answer;
  answer["ok"] = !checked.has_error();
  answer["diagnostics"] = diagnostics_list(checked.diagnostics);
  answer["sweep_parameters"] = to_python(checked.sweep_parameters);
  answer["atoms"] = to_python(checked.atoms);
  answer["text"] = compiler_lines(text.file, text.text, checked.diagnostics);
  return py::object(std::move(answer));
}

// ---------------------------------------------------------------------------
// For the benchmark: the tool's own in-process work, with no Python around it.

// The sweep the tool runs on the input document `text` (as `tilvar sweep`
// reads it on stdin), in seconds: the document read, the contract checked, the
// command run.
double time_tool_sweep(const std::string& text, std::size_t threads) {
  py::gil_scoped_release unlocked;
  const auto begin = std::chrono::steady_clock::now();
  auto document = qjson::read(text, {.duplicate_keys = qjson::DuplicateKeys::Reject});
  if (!document) return -1.0;
  SweepOptions options;
  options.threads = threads;
  options.memory_available = available_memory();
  auto run =
      run_author_command(std::move(*document), {.file = "contract", .use = ContractUse::Sweep},
                         [&](const Value& input) { return sweep_command(input, options); });
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  return run ? std::chrono::duration<double>(elapsed).count() : -1.0;
}

// The evaluation alone of the sweep document `text`, in seconds: its input read
// and checked as the command reads it before the clock starts, then the
// universe evaluated and its listing freed, no answer made.
double time_tool_evaluation(const std::string& text, std::size_t threads) {
  auto document = qjson::read(text, {.duplicate_keys = qjson::DuplicateKeys::Reject});
  if (!document) return -1.0;
  SweepOptions options;
  options.threads = threads;
  auto read = read_sweep_input(*document, options);
  if (!read) return -1.0;
  py::gil_scoped_release unlocked;
  const auto begin = std::chrono::steady_clock::now();
  bool evaluated = false;
  {
    // Freed within the clock: the listing's release is part of its cost.
    auto evaluation = evaluate_sweep(*read, options);
    evaluated = evaluation.has_value();
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  return evaluated ? std::chrono::duration<double>(elapsed).count() : -1.0;
}

// The backtest the tool runs on the input document `text` (as `tilvar
// backtest` reads it on stdin), in seconds per run over `repeats` runs: the
// document read, the parameters and the contract checked, the command run.
double time_tool_backtest(const std::string& text, std::size_t repeats) {
  py::gil_scoped_release unlocked;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < repeats; ++i) {
    auto document = qjson::read(text, {.duplicate_keys = qjson::DuplicateKeys::Reject});
    if (!document) return -1.0;
    auto run =
        run_author_command(std::move(*document), {.file = "contract", .use = ContractUse::Backtest},
                           [](const Value& input) { return backtest_command(input); });
    if (!run) return -1.0;
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  return std::chrono::duration<double>(elapsed).count() / static_cast<double>(repeats);
}

// One backtest of the document `text` by the engine alone, in seconds per run
// over `repeats` runs: the range kernel over bars and a plan already read, as
// `tilvar backtest` calls it.
double time_engine_backtest(const std::string& text, std::size_t repeats) {
  auto document = qjson::read(text);
  if (!document) return -1.0;
  auto read = read_backtest_input(*document);
  if (!read) return -1.0;
  std::vector<tce::TilvarScriptPlan> plans;
  plans.push_back(read->params ? tce::apply_sweep_params_to_plan(read->plan, *read->params)
                               : read->plan);
  py::gil_scoped_release unlocked;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < repeats; ++i) {
    auto metrics =
        tce::cpu::run_candidate_range({.plans = plans,
                                       .bars = read->bars,
                                       .fee_bps = read->fee_bps,
                                       .context = read->context ? &*read->context : nullptr,
                                       .first_entry_bar = tce::cpu::kFirstEntryBar});
    if (!metrics) return -1.0;
  }
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  return std::chrono::duration<double>(elapsed).count() / static_cast<double>(repeats);
}

}  // namespace

}  // namespace tilvar::python

namespace {

constexpr const char* kModuleDoc = R"(The tilvar engine from Python: pandas in, pandas out.

Each function is the same computation as the tilvar command of its name, with
the same numbers bit for bit: backtest, sweep, walk_forward and check.

Bars (the `bars` argument) may be
  - a pandas DataFrame: columns found by name in any case, open, high, low,
    close and volume (0 when there is none); the times from a DatetimeIndex or
    a datetime, timestamp, date or time column (datetime values, ISO 8601
    texts or epoch seconds or milliseconds; naive times are UTC). Every time is
    kept as YYYY-MM-DDTHH:MM:SSZ, as the tool stores a CSV file's;
  - a dict of such columns (lists or arrays);
  - the path of a bars file, JSON or CSV, read as `tilvar --bars` reads it.
A fault in the bars is named as the tool names it in a JSON document,
/bars/ROW/COLUMN with ROW counted from 0.

The contract is its text (a str holding a line feed) or the path of its file.
It is checked as `tilvar check` checks it before any work: an error refuses the
run with ContractError unless lenient=True; warnings are issued as
ContractWarning. Errors raise tilvar.Error subclasses whose message is the
tool's: ContractError, BarsError and ArgumentError (also a ValueError).

The engine runs with the interpreter's lock released, on all cores unless
threads= says otherwise; the answer is the same for every thread count.
Ctrl-C stops a long sweep or walk-forward within a chunk of candidates and
raises KeyboardInterrupt.
)";

constexpr const char* kBacktestDoc =
    R"(backtest(contract, bars, fee_bps=0.0, params=None, external=None, *, lenient=False, allow_odd_bars=False) -> BacktestResult

Backtests one contract (with the params values applied) over the bars, as
`tilvar backtest CONTRACT_FILE --bars BARS_FILE --fee-bps N --set NAME=VALUE...`.

arguments:
  contract        the contract's text, or the path of its file
  bars            a DataFrame, a dict of columns or the path of a bars file
  fee_bps         fee per side in basis points (default 0)
  params          sweep parameter values applied to the contract: a dict
                  {name: value} or a list of (name, value) pairs; names in any
                  spelling the sweep reads (rsi_threshold, rsiThreshold)
  external        series for external(NAME) operands: a dict or DataFrame of
                  one entry (number, or None/NaN for none) per bar
  lenient         run a contract that check refuses, as the engine reads it
                  (the result carries the diagnostics)
  allow_odd_bars  warn of prices at or below 0, a high below or a low above the
                  bar's other prices and negative volumes instead of refusing

returns a BacktestResult: metrics (dict), trades (DataFrame: side, entry and
exit index and time, prices, bars_held, return_pct, reason), equity (Series by
bar time, or by bar index when the bars carry no times: the equity the
position loop held at each bar, the cash after each exit, ending at the final
cash that equity_final rounds), plan, applied_plan and diagnostics.
)";

constexpr const char* kSweepDoc =
    R"(sweep(contract, bars, universe, fee_bps, top=None, range=None, threads=None, *, external=None, lenient=False, allow_odd_bars=False) -> pandas.DataFrame

Backtests and scores a range of the contract's candidate universe as the worker
materialises it, and picks the best, as
`tilvar sweep CONTRACT_FILE --universe N --range START:END --bars BARS_FILE --fee-bps N --top K`.

arguments:
  contract        the contract's text, or the path of its file
  bars            a DataFrame, a dict of columns or the path of a bars file
  universe        the size of the candidate universe
  fee_bps         fee per side in basis points
  top             list only the K best candidates (by score, ties by lower
                  global index, NaN last); the best and the count still cover all
  range           (start, end) or range(start, end): the candidates evaluated,
                  by global index, half-open (default: all)
  threads         threads to evaluate on (default: all cores); never changes
                  the answer
  external, lenient, allow_odd_bars   as for backtest

returns a DataFrame with one row per listed candidate, indexed by global_index:
one column per sweep parameter, quality_score and the six metrics
(bars_processed, closed_trades, equity_final, max_drawdown_pct,
total_return_pct, win_rate_pct). Its attrs hold the answer's
best_global_index, candidates_evaluated, benchmark_return_pct, window_times
and diagnostics.
)";

constexpr const char* kWalkForwardDoc =
    R"(walk_forward(contract, bars, universe, train, test, step=None, fee_bps=0.0, start=None, end=None, *, external=None, threads=None, lenient=False, allow_odd_bars=False) -> WalkForwardResult

Re-optimises the universe on rolling training windows, trades each choice on
the bars that follow and reports the stitched out-of-sample result, as
`tilvar walk-forward CONTRACT_FILE --bars BARS_FILE --universe U --train N --test M`.
Fold k trains on [start + k*step, start + k*step + train) and tests on the test
bars after it; folds are taken while the test window ends at or before end.

arguments:
  contract        the contract's text, or the path of its file
  bars            a DataFrame, a dict of columns or the path of a bars file
  universe        the size of the candidate universe
  train           bars of each training window (at least 60)
  test            bars of each test window
  step            bars from one fold to the next (default: test)
  fee_bps         fee per side in basis points (default 0)
  start           bar index of the first fold (default 0)
  end             bar index no test window passes (default: all bars)
  threads         threads to evaluate on (default: all cores)
  external, lenient, allow_odd_bars   as for backtest

returns a WalkForwardResult: folds (DataFrame by fold: windows, the chosen
candidate and its set, train_ and test_ scores and metrics), out_of_sample
(dict), walk_forward_id, diagnostics and document (the tool's whole
fingerprinted document as a dict).
)";

constexpr const char* kCheckDoc = R"(check(contract, bars=None, *, allow_odd_bars=False) -> dict

Says what the engine will do with every line of the contract, as
`tilvar check CONTRACT_FILE [--bars BARS_FILE]`.

arguments:
  contract        the contract's text, or the path of its file
  bars            bars to count each atom on (an atom true on no bar is a
                  warning): a DataFrame, a dict of columns or a path

returns a dict: ok (no error), diagnostics (errors, warnings and suggestions
with line and column), sweep_parameters, atoms, and text (the compiler-style
lines `tilvar check` writes on stderr).
)";

}  // namespace

PYBIND11_MODULE(tilvar, module) {
  using namespace tilvar::python;
  module.doc() = kModuleDoc;
  // Each docstring opens with its own signature, in the tool's --help manner.
  py::options options;
  options.disable_function_signatures();
  ErrorClasses& c = classes();
  c.error = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tilvar.Error", "A run the tool refuses; the message is the tool's.", nullptr, nullptr));
  c.contract = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tilvar.ContractError",
      "The contract is refused: it does not parse, breaks the tool's limits, or the check finds "
      "an error (diagnostics holds them all).",
      c.error.ptr(), nullptr));
  c.bars = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tilvar.BarsError", "The bars are refused: unreadable, too few, or faulty values or order.",
      c.error.ptr(), nullptr));
  const py::tuple argument_bases = py::make_tuple(c.error, py::handle(PyExc_ValueError));
  c.argument = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tilvar.ArgumentError", "An argument is refused (a count, a range, a fee, a parameter).",
      argument_bases.ptr(), nullptr));
  c.contract_warning = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tilvar.ContractWarning", "A warning of the contract check.", PyExc_UserWarning, nullptr));
  c.bars_warning = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "tilvar.BarsWarning", "Bars allowed though odd (allow_odd_bars=True).", PyExc_UserWarning,
      nullptr));
  module.attr("Error") = c.error;
  module.attr("ContractError") = c.contract;
  module.attr("BarsError") = c.bars;
  module.attr("ArgumentError") = c.argument;
  module.attr("ContractWarning") = c.contract_warning;
  module.attr("BarsWarning") = c.bars_warning;
  gather_input_warnings();

  py::class_<BacktestResult>(module, "BacktestResult", "The run of tilvar.backtest.")
      .def_readonly("metrics", &BacktestResult::metrics, "the engine's metrics (dict)")
      .def_property_readonly("trades", &BacktestResult::trades, "the closed trades (DataFrame)")
      .def_property_readonly("equity", &BacktestResult::equity,
                             "the equity the position loop held (Series)")
      .def_property_readonly("plan", &BacktestResult::plan, "the parsed plan (dict)")
      .def_property_readonly("applied_plan", &BacktestResult::applied_plan,
                             "the plan with the params applied (dict), or None")
      .def_readonly("diagnostics", &BacktestResult::diagnostics,
                    "the contract check's diagnostics (list of dicts)")
      .def("__repr__", [](const BacktestResult& r) {
        return "<tilvar.BacktestResult trades=" + std::to_string(r.trade_log.size()) +
               " equity_final=" + std::string(py::str(r.metrics["equity_final"])) + ">";
      });
  py::class_<WalkForwardResult>(module, "WalkForwardResult", "The run of tilvar.walk_forward.")
      .def_readonly("folds", &WalkForwardResult::folds, "the folds (DataFrame)")
      .def_readonly("out_of_sample", &WalkForwardResult::out_of_sample,
                    "the stitched out-of-sample figures (dict)")
      .def_readonly("walk_forward_id", &WalkForwardResult::walk_forward_id, "TGWF-...")
      .def_readonly("diagnostics", &WalkForwardResult::diagnostics,
                    "the contract check's diagnostics (list of dicts)")
      .def_readonly("document", &WalkForwardResult::document,
                    "the tool's walk-forward document (dict)")
      .def("__repr__", [](const WalkForwardResult& r) {
        return "<tilvar.WalkForwardResult " + std::string(py::str(r.walk_forward_id)) + ">";
      });

  module.def("backtest", &backtest, kBacktestDoc, py::arg("contract"), py::arg("bars"),
             py::arg("fee_bps") = 0.0, py::arg("params") = py::none(),
             py::arg("external") = py::none(), py::kw_only(), py::arg("lenient") = false,
             py::arg("allow_odd_bars") = false);
  module.def("sweep", &sweep, kSweepDoc, py::arg("contract"), py::arg("bars"), py::arg("universe"),
             py::arg("fee_bps"), py::arg("top") = py::none(), py::arg("range") = py::none(),
             py::arg("threads") = py::none(), py::kw_only(), py::arg("external") = py::none(),
             py::arg("lenient") = false, py::arg("allow_odd_bars") = false);
  module.def("walk_forward", &walk_forward, kWalkForwardDoc, py::arg("contract"), py::arg("bars"),
             py::arg("universe"), py::arg("train"), py::arg("test"), py::arg("step") = py::none(),
             py::arg("fee_bps") = 0.0, py::arg("start") = py::none(), py::arg("end") = py::none(),
             py::kw_only(), py::arg("external") = py::none(), py::arg("threads") = py::none(),
             py::arg("lenient") = false, py::arg("allow_odd_bars") = false);
  module.def("check", &check, kCheckDoc, py::arg("contract"), py::arg("bars") = py::none(),
             py::kw_only(), py::arg("allow_odd_bars") = false);
  module.def("_time_tool_sweep", &time_tool_sweep,
             "Seconds the tool's in-process sweep takes over an input document (benchmarks).",
             py::arg("document"), py::arg("threads"));
  module.def("_time_tool_evaluation", &time_tool_evaluation,
             "Seconds the evaluation alone of a sweep input document takes (benchmarks).",
             py::arg("document"), py::arg("threads"));
  module.def("_time_tool_backtest", &time_tool_backtest,
             "Seconds per run of the tool's in-process backtest of an input document (benchmarks).",
             py::arg("document"), py::arg("repeats"));
  module.def("_time_engine_backtest", &time_engine_backtest,
             "Seconds per run of the engine alone over a backtest input document (benchmarks).",
             py::arg("document"), py::arg("repeats"));
}
