#include "tilvar_core/evaluation/engine_commands.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qjson/canonical_json.h"
#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/documents/sweep_answer.h"
#include "tilvar_core/evaluation/memory_budget.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvar_core/requests/bar_time_members.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvarscript_cuda_engine/cpu/backtest.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

Value optional_real(const std::optional<double>& value) {
  return value ? Value::from_f64(*value) : Value();
}

Value optional_count(const std::optional<std::uint64_t>& value) {
  return value ? Value::unsigned_integer(*value) : Value();
}

Value text_list(const std::vector<std::string>& texts) {
  qjson::Array list;
  list.reserve(texts.size());
  for (const std::string& text : texts) list.emplace_back(text);
  return list;
}

}  // namespace

Value plan_to_json(const tce::TilvarScriptPlan& plan) {
  qjson::Array params;
  params.reserve(plan.params.size());
  for (const tce::ParamSpec& declared : plan.params) {
    // Built member by member: g++ 12 at -O3 misreads the equivalent
    // initializer list inside this loop as a read of uninitialised storage.
    qjson::Object entry;
    entry.emplace("name", Value(declared.name));
    entry.emplace("min", Value::from_f64(declared.min));
    entry.emplace("max", Value::from_f64(declared.max));
    entry.emplace("default", Value::from_f64(declared.default_value));
    entry.emplace("is_integer", Value(declared.is_integer));
    params.emplace_back(std::move(entry));
  }
  return qjson::Object{
      {"name", plan.name},
      {"asset", plan.asset},
      {"timeframe", plan.timeframe},
      {"capital", Value::from_f64(plan.capital)},
      {"entry_conditions", text_list(plan.entry_conditions)},
      {"short_entry_conditions", text_list(plan.short_entry_conditions)},
      {"size_fraction", Value::from_f64(plan.size_fraction)},
      {"take_profit_pct", optional_real(plan.take_profit_pct)},
      {"stop_loss_pct", optional_real(plan.stop_loss_pct)},
      {"timeout_bars", optional_count(plan.timeout_bars)},
      {"trailing_stop_pct", optional_real(plan.trailing_stop_pct)},
      {"cooldown_bars", optional_count(plan.cooldown_bars)},
      {"signal_exit_on_entry_failure", plan.signal_exit_on_entry_failure},
      {"stop_loss_atr_multiple", optional_real(plan.stop_loss_atr_multiple)},
      {"stop_loss_atr_period", optional_count(plan.stop_loss_atr_period)},
      {"take_profit_atr_multiple", optional_real(plan.take_profit_atr_multiple)},
      {"take_profit_atr_period", optional_count(plan.take_profit_atr_period)},
      {"params", std::move(params)},
  };
}

tl::expected<BacktestInput, std::string> read_backtest_input(const Value& input) {
  auto object =
      input_object(input, {"allowOddBars", "bars", "contract", "external", "feeBps", "params"},
                   {"bars", "contract", "feeBps"});
  if (!object) return failure(std::move(object.error()));
  auto contract = string_member(input, "contract");
  if (!contract) return failure(std::move(contract.error()));
  auto bars = bars_member(input);
  if (!bars) return failure(std::move(bars.error()));
  auto fee = fee_member(input);
  if (!fee) return failure(std::move(fee.error()));
  auto context = external_member(input, bars->size());
  if (!context) return failure(std::move(context.error()));
  std::optional<tce::ParamSet> params;
  if (const Value* given = input.find("params"); given != nullptr) {
    auto set = param_set_from_json(*given);
    if (!set) return failure(std::move(set.error()));
    params = std::move(*set);
  }
  auto plan = parse_bounded_contract(*contract);
  if (!plan) return failure(std::move(plan.error()));
  return BacktestInput{.bars = std::move(*bars),
                       .fee_bps = *fee,
                       .context = std::move(*context),
                       .params = std::move(params),
                       .plan = std::move(*plan)};
}

tl::expected<Value, std::string> backtest_command(const Value& input) {
  auto read = read_backtest_input(input);
  if (!read) return failure(std::move(read.error()));
  BacktestInput& in = *read;
  qjson::Object answer{{"ok", true}, {"plan", plan_to_json(in.plan)}};

  const std::vector<tce::TilvarScriptPlan> plans{
      in.params ? tce::apply_sweep_params_to_plan(in.plan, *in.params) : std::move(in.plan)};
  if (in.params) answer.emplace("appliedPlan", plan_to_json(plans.front()));
  // The range kernel reads the conditions once, so the work stays bounded by the
  // text's size plus bars times atoms; its results are the reference loop's.
  auto metrics = tce::cpu::run_candidate_range({.plans = plans,
                                                .bars = in.bars,
                                                .fee_bps = in.fee_bps,
                                                .context = in.context ? &*in.context : nullptr,
                                                .first_entry_bar = tce::cpu::kFirstEntryBar});
  if (!metrics) return failure(metrics.error().render());
  answer.emplace("metrics", tce::metrics_to_json(metrics->front()));
  if (auto times = trade_times(in.bars, metrics->front().trade_log)) {
    answer.emplace("tradeTimes", std::move(*times));
  }
  return answer;
}

namespace {

// "from" and "to": where the given bars lie in the file they were cut from,
// recorded in the answer; by default [0, the number of bars). Whichever is
// given, the window must hold exactly the bars.
tl::expected<SweepRange, std::string> bars_window_members(const Value& input,
                                                          std::size_t bar_count) {
  std::optional<std::uint64_t> from;
  std::optional<std::uint64_t> to;
  for (const auto& [key, target] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    if (input.find(key) == nullptr) continue;
    auto value = unsigned_member(input, key);
    if (!value) return failure(std::move(value.error()));
    *target = *value;
  }
  const std::uint64_t first = from.value_or(to && *to >= bar_count ? *to - bar_count : 0);
  if (!to && first > std::numeric_limits<std::uint64_t>::max() - bar_count) {
    return failure(quoted("from") + " is too large for " + std::to_string(bar_count) + " bars");
  }
  const std::uint64_t last = to.value_or(first + bar_count);
  if (last < first || last - first != bar_count) {
    return failure(quoted("from") + " and " + quoted("to") + " say the bars are [" +
                   std::to_string(first) + ", " + std::to_string(last) + ") of their file, but " +
                   std::to_string(bar_count) + " bars are given");
  }
  return SweepRange{first, last};
}

// How much of a streamed listing's text is gathered before it is written.
constexpr std::size_t kListingPieceBytes = std::size_t{1} << 20;

// The range's candidates through `write`, in pieces of about a MiB; the answer
// without its candidates.
tl::expected<Value, std::string> streamed_listing(tce::CandidateRangeWalk& range,
                                                  const ListingWriter& write) {
  std::string piece(1, '[');
  bool first = true;
  for (tce::Candidate candidate; range.next(candidate);) {
    if (!first) piece.push_back(',');
    first = false;
    piece += qjson::canonical_json::write(listed_candidate_to_json(candidate));
    if (piece.size() >= kListingPieceBytes) {
      if (!write(piece)) return failure("the listing could not be written");
      piece.clear();
    }
  }
  piece.push_back(']');
  if (!write(piece)) return failure("the listing could not be written");
  return qjson::Object{{sweep_answer_keys::kOk, true}};
}

}  // namespace

tl::expected<SweepInput, std::string> read_sweep_input(const Value& input,
                                                       const SweepOptions& options) {
  auto object = input_object(input,
                             {"allowOddBars", "bars", "contract", "end", "external", "feeBps",
                              "from", "start", "to", "universeSize"},
                             {"contract", "end", "start", "universeSize"});
  if (!object) return failure(std::move(object.error()));
  auto contract = string_member(input, "contract");
  if (!contract) return failure(std::move(contract.error()));
  auto universe_size = unsigned_member(input, "universeSize");
  if (!universe_size) return failure(std::move(universe_size.error()));
  auto start = unsigned_member(input, "start");
  if (!start) return failure(std::move(start.error()));
  auto end = unsigned_member(input, "end");
  if (!end) return failure(std::move(end.error()));
  if (*start > *end) return failure(quoted("start") + " is after " + quoted("end"));
  if (*end > *universe_size) return failure(quoted("end") + " is beyond " + quoted("universeSize"));
  SweepInput in;
  in.contract = std::string(*contract);
  in.universe_size = *universe_size;
  in.start = *start;
  in.end = *end;
  in.evaluates = input.find("bars") != nullptr;
  if (!in.evaluates) {
    for (std::string_view needs_bars : {"external", "feeBps", "from", "to"}) {
      if (input.find(needs_bars) != nullptr) return failure(quoted(needs_bars) + " needs `bars`");
    }
    if (options.top) return failure("--top needs `bars` to score the candidates on");
  }
  if (in.evaluates) {
    auto read = bars_member(input);
    if (!read) return failure(std::move(read.error()));
    in.bars = std::move(*read);
    auto given_fee = fee_member(input);
    if (!given_fee) return failure(std::move(given_fee.error()));
    in.fee_bps = *given_fee;
    auto given_context = external_member(input, in.bars.size());
    if (!given_context) return failure(std::move(given_context.error()));
    in.context = std::move(*given_context);
    auto window = bars_window_members(input, in.bars.size());
    if (!window) return failure(std::move(window.error()));
    in.window = *window;
  }

  auto plan = parse_bounded_contract(*contract);
  if (!plan) return failure(std::move(plan.error()));
  in.plan = std::move(*plan);
  const bool streamed = !in.evaluates && options.listing != nullptr;
  if (in.start < in.end && !streamed) {
    const std::uint64_t rows = in.end - in.start;
    const std::uint64_t listed = options.top ? std::min<std::uint64_t>(rows, *options.top) : rows;
    const std::vector<tce::ParamSpec> specs = tce::select_sweep_params(in.plan);
    auto fits = check_sweep_fits(
        {.rows = rows,
         .held_sets = in.evaluates ? 0 : rows,  // a listing builds its range first
         .listed = listed,
         .in_flight = in.evaluates ? candidates_in_flight(rows, options.threads) : 0,
         .params = specs.size(),
         .long_names = long_name_count(specs),
         .bars = in.bars.size(),
         .evaluated = in.evaluates},
        options.memory_available);
    if (!fits) return failure(std::move(fits.error()));
  }
  return in;
}

tl::expected<UniverseEvaluation, std::string> evaluate_sweep(const SweepInput& in,
                                                             const SweepOptions& options) {
  // The range is walked as the threads take it, so that with --top no more
  // than their chunks are held.
  auto range = tce::walk_param_sweep_candidate_range(in.plan, in.universe_size, in.start, in.end);
  if (!range) return failure(range.error().render());

  const std::uint64_t total = range->size();
  CandidateWalkSource source(std::move(*range));
  return evaluate_universe(UniverseEvaluationRequest{.plan = in.plan,
                                                     .candidates = source,
                                                     .bars = in.bars,
                                                     .fee_bps = in.fee_bps,
                                                     .context = in.context ? &*in.context : nullptr,
                                                     .threads = options.threads,
                                                     .top = options.top,
                                                     .progress =
                                                         [&](std::uint64_t done) {
                                                           if (options.hooks.progress)
                                                             options.hooks.progress(done, total);
                                                         },
                                                     .cancel = options.hooks.cancel});
}

tl::expected<Value, std::string> sweep_command(const Value& input, const SweepOptions& options) {
  auto read = read_sweep_input(input, options);
  if (!read) return failure(std::move(read.error()));
  const SweepInput& in = *read;
  if (!in.evaluates && options.listing != nullptr) {
    auto range = tce::walk_param_sweep_candidate_range(in.plan, in.universe_size, in.start, in.end);
    if (!range) return failure(range.error().render());
    return streamed_listing(*range, *options.listing);
  }
  if (!in.evaluates) {
    auto candidates =
        tce::build_param_sweep_candidate_range(in.plan, in.universe_size, in.start, in.end);
    if (!candidates) return failure(candidates.error().render());
    return listed_sweep_answer(*candidates);
  }
  auto evaluation = evaluate_sweep(in, options);
  if (!evaluation) return failure(std::move(evaluation.error()));
  Value answer = evaluated_sweep_answer(*evaluation,
                                        {.contract = in.contract,
                                         .bars = in.bars,
                                         .fee_bps = in.fee_bps,
                                         .from = in.window.first,
                                         .to = in.window.second,
                                         .external = input.find("external"),
                                         .universe_size = in.universe_size},
                                        {in.start, in.end}, options.top);
  if (auto times = window_times(in.bars, 0, in.bars.size()); times && answer.is_object()) {
    answer.as_object().emplace(sweep_answer_keys::kWindowTimes, std::move(*times));
  }
  seal_sweep_answer(answer);
  return answer;
}

std::size_t default_thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

}  // namespace tilvar
