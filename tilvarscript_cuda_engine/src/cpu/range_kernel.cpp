// The kernel reads each distinct condition line of the range once into atoms
// (compare two operands, or detect a crossing), takes every indicator value from
// series built once per range, and runs the same position loop as the reference
// over those atoms. The reference loop stays the definition: the differential
// test and the range-kernel fuzz target hold the two to the same bits.
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu/catalogue.h"
#include "cpu/position_loop.h"
#include "cpu/program.h"
#include "cpu/series.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// An operand in evaluable form: a series of the range, or a number.
struct Value {
  const double* series = nullptr;
  double number = 0.0;

  double at(std::size_t i) const { return series != nullptr ? series[i] : number; }
};

struct Step {
  program::Op op = program::Op::False;
  bool opens_group = false;  // joined by "or" to the atoms before it
  Value x;
  Value y;

  bool holds(std::size_t i) const {
    switch (op) {
      case program::Op::False:
        return false;
      case program::Op::Greater:
        return x.at(i) > y.at(i);
      case program::Op::CrossUp:
        return x.at(i - 1) <= y.at(i - 1) && x.at(i) > y.at(i);
    }
    return false;
  }
};

// A condition list: "and" binds tighter than "or"; an empty list is false.
// Every atom of the reference is free of effects, so a decided group stops.
inline bool list_holds(const std::vector<Step>& steps, std::size_t i) {
  if (steps.empty()) return false;
  bool group = true;
  for (const Step& step : steps) {
    if (step.opens_group) {
      if (group) return true;
      group = true;
    }
    if (group && !step.holds(i)) group = false;
  }
  return group;
}

// Turns condition text into steps, once per distinct line of the range.
class Compiler {
 public:
  Compiler(Bars bars, const ExternalSeriesContext* context)
      : cache_(bars, context), context_(context) {}

  void conditions(const std::vector<std::string>& lines, std::vector<Step>& out) {
    out.clear();
    for (const std::string& line : lines) {
      for (Step step : line_steps(line)) {
        if (out.empty()) step.opens_group = false;
        out.push_back(step);
      }
    }
  }

  // The reversal exit: any line that signals it.
  void reversals(const std::vector<std::string>& lines, std::vector<Step>& out) {
    out.clear();
    for (const std::string& line : lines) {
      Step step = reversal_step(line);
      step.opens_group = !out.empty();
      out.push_back(step);
    }
  }

  const double* series(const program::SeriesSpec& spec) { return cache_.get(spec); }

 private:
  Value value(const program::Operand& operand) {
    if (!operand.is_series) return {.series = nullptr, .number = operand.number};
    return {.series = cache_.get(operand.spec), .number = 0.0};
  }

  Step step(const program::Atom& atom) {
    return {.op = atom.op, .opens_group = false, .x = value(atom.x), .y = value(atom.y)};
  }

  const std::vector<Step>& line_steps(const std::string& line) {
    auto found = lines_.find(line);
    if (found != lines_.end()) return found->second;
    std::vector<Step> steps;
    for (const auto& [connector, atom] : condition_atoms(line)) {
      const std::string lowered = text::ascii_lower(leading_connector(atom).second);
      std::optional<program::Atom> compiled = program::compile_external(lowered, context_);
      if (!compiled) compiled = compile_catalogue(lowered);
      Step s = step(*compiled);
      s.opens_group = connector == ConditionConnector::Or;
      steps.push_back(s);
    }
    return lines_.emplace(line, std::move(steps)).first->second;
  }

  Step reversal_step(const std::string& line) {
    auto found = reversals_.find(line);
    if (found != reversals_.end()) return found->second;
    const Step s = step(program::compile_reversal(line, context_));
    reversals_.emplace(line, s);
    return s;
  }

  series::Cache cache_;
  const ExternalSeriesContext* context_;
  std::unordered_map<std::string, std::vector<Step>> lines_;
  std::unordered_map<std::string, Step> reversals_;
};

// One candidate's compiled conditions, in buffers reused across candidates.
struct CompiledPlan {
  std::vector<Step> entry;
  std::vector<Step> short_entry;
  std::vector<Step> reversal;
};

// The kernel's conditions: compiled steps over the range's shared series.
class CompiledSignals {
 public:
  // The ATR series are fetched only for the ATR exits the plan applies.
  CompiledSignals(const TilvarScriptPlan& plan, const CompiledPlan& compiled, Compiler& compiler)
      : compiled_(compiled) {
    const position::ExitRules rules = position::exit_rules(plan);
    if (rules.stop_loss_atr_multiple) {
      stop_loss_atr_ =
          compiler.series(program::series(program::Indicator::Atr, rules.stop_loss_atr_period));
    }
    if (rules.take_profit_atr_multiple) {
      take_profit_atr_ =
          compiler.series(program::series(program::Indicator::Atr, rules.take_profit_atr_period));
    }
  }

  bool enters_long(std::size_t i) const { return list_holds(compiled_.entry, i); }
  bool has_short() const { return !compiled_.short_entry.empty(); }
  bool enters_short(std::size_t i) const { return list_holds(compiled_.short_entry, i); }
  bool reverses(std::size_t i) const { return list_holds(compiled_.reversal, i); }
  double stop_loss_atr(std::size_t i) const { return stop_loss_atr_[i]; }
  double take_profit_atr(std::size_t i) const { return take_profit_atr_[i]; }

 private:
  const CompiledPlan& compiled_;
  const double* stop_loss_atr_ = nullptr;
  const double* take_profit_atr_ = nullptr;
};

}  // namespace

EngineResult<std::vector<BacktestMetrics>> run_candidate_range(
    const CandidateRangeRequest& request) {
  if (request.bars.size() < kMinimumBars) {
    return tl::unexpected(EngineError::not_enough_bars(kMinimumBars, request.bars.size()));
  }
  Compiler compiler(request.bars, request.context);
  CompiledPlan compiled;
  std::vector<BacktestMetrics> out;
  out.reserve(request.plans.size());
  for (const TilvarScriptPlan& plan : request.plans) {
    compiler.conditions(plan.entry_conditions, compiled.entry);
    compiler.conditions(plan.short_entry_conditions, compiled.short_entry);
    compiler.reversals(plan.entry_conditions, compiled.reversal);
    CompiledSignals signals(plan, compiled, compiler);
    out.push_back(
        position::Run(plan, request.bars, request.fee_bps, signals).run(request.first_entry_bar));
  }
  return out;
}

}  // namespace tilvarscript_cuda_engine::cpu
