// The kernel reads each distinct condition line of the range once into atoms
// (compare two operands, or detect a crossing), takes every indicator value from
// series built once per range, and runs the same position loop as the reference
// over those atoms. The candidates of a range share most of their conditions (a
// sweep that changes an exit leaves the entry alone), so the truth of each
// distinct atom over all bars is one bit set per range, and the truth of each
// distinct condition list one more, combined word by word from its atoms'; a
// candidate's loop then reads a bit per bar. That holds because no condition of
// the catalogue or of the external operands depends on the position: a truth is
// a function of the bars, the settings and the bar index alone. The reference
// loop stays the definition: the differential test and the range-kernel fuzz
// target hold the two to the same bits.
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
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

class BitSet;

struct Step {
  program::Op op = program::Op::False;
  bool opens_group = false;  // joined by "or" to the atoms before it
  Value x;
  Value y;
  const BitSet* bits = nullptr;  // where it holds, shared by the range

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

// One bit per bar, bit i in word i / 64; bits past the last bar are 0.
class BitSet {
 public:
  BitSet(std::size_t bars) : words_((bars + 63) / 64, 0) {}

  bool test(std::size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1u; }
  // The first set bit at or after `from`, else `bars`.
  std::size_t next(std::size_t from, std::size_t bars) const {
    std::size_t w = from >> 6;
    if (w >= words_.size()) return bars;
    std::uint64_t word = words_[w] & (~std::uint64_t{0} << (from & 63));
    while (word == 0) {
      if (++w == words_.size()) return bars;
      word = words_[w];
    }
    return std::min(bars, w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
  }
  void set(std::size_t i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
  std::vector<std::uint64_t>& words() { return words_; }
  const std::vector<std::uint64_t>& words() const { return words_; }

 private:
  std::vector<std::uint64_t> words_;
};

// Where an atom holds, at every bar of the range (a crossing never at bar 0,
// which has no bar before it; the loops never ask there).
BitSet atom_bits(const Step& step, std::size_t bars) {
  BitSet out(bars);
  for (std::size_t i = step.op == program::Op::CrossUp ? 1 : 0; i < bars; ++i) {
    if (step.holds(i)) out.set(i);
  }
  return out;
}

// A condition list: "and" binds tighter than "or"; an empty list is false.
// Every atom is free of effects, so the reference's stop at a decided group is
// the same as taking every atom's truth: the list is the "or" of its groups'
// "and"s, word by word.
BitSet list_bits(const std::vector<const BitSet*>& atoms, const std::vector<bool>& opens_group,
                 std::size_t bars) {
  BitSet out(bars);
  if (atoms.empty()) return out;
  BitSet group(bars);
  std::vector<std::uint64_t>& words = out.words();
  std::vector<std::uint64_t>& g = group.words();
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const std::vector<std::uint64_t>& a = atoms[k]->words();
    if (k == 0 || opens_group[k]) {
      if (k > 0) {
        for (std::size_t w = 0; w < words.size(); ++w) words[w] |= g[w];
      }
      g = a;
    } else {
      for (std::size_t w = 0; w < words.size(); ++w) g[w] &= a[w];
    }
  }
  for (std::size_t w = 0; w < words.size(); ++w) words[w] |= g[w];
  return out;
}

// Turns condition text into steps, once per distinct line of the range, and
// steps into bit sets, once per distinct atom and once per distinct list.
class Compiler {
 public:
  Compiler(Bars bars, const ExternalSeriesContext* context)
      : bars_(bars.size()), cache_(bars, context), context_(context) {}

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

  // Where a list holds: one bit set for every candidate whose list is this one.
  const BitSet* bits(const std::vector<Step>& steps) {
    key_.clear();
    for (const Step& step : steps) {
      key_.push_back(reinterpret_cast<std::uintptr_t>(step.bits) | (step.opens_group ? 1u : 0u));
    }
    auto found = lists_.find(key_);
    if (found != lists_.end()) return found->second.get();
    std::vector<const BitSet*> atoms;
    std::vector<bool> opens;
    for (const Step& step : steps) {
      atoms.push_back(step.bits);
      opens.push_back(step.opens_group);
    }
    auto made = std::make_unique<BitSet>(list_bits(atoms, opens, bars_));
    return lists_.emplace(key_, std::move(made)).first->second.get();
  }

  // Where either list holds: the bars at which a flat candidate can enter.
  const BitSet* either(const BitSet* a, const BitSet* b) {
    if (b == nullptr) return a;
    auto found = either_.find({a, b});
    if (found != either_.end()) return found->second.get();
    auto made = std::make_unique<BitSet>(*a);
    std::vector<std::uint64_t>& words = made->words();
    for (std::size_t w = 0; w < words.size(); ++w) words[w] |= b->words()[w];
    return either_.emplace(std::pair{a, b}, std::move(made)).first->second.get();
  }

  const double* series(const program::SeriesSpec& spec) { return cache_.get(spec); }
  const double* atr(std::uint64_t period) {
    auto found = atr_.find(period);
    if (found != atr_.end()) return found->second;
    const double* made = series(program::series(program::Indicator::Atr, period));
    atr_.emplace(period, made);
    return made;
  }
  std::size_t bar_count() const { return bars_; }

 private:
  // An atom's identity: its comparison and operands, numbers by their bits.
  struct AtomKey {
    program::Op op;
    const double* x_series;
    std::uint64_t x_bits;
    const double* y_series;
    std::uint64_t y_bits;
    friend auto operator<=>(const AtomKey&, const AtomKey&) = default;
  };

  struct KeyHash {
    std::size_t operator()(const std::vector<std::uintptr_t>& key) const {
      std::uint64_t h = 0xcbf29ce484222325ULL;
      for (const std::uintptr_t word : key) h = (h ^ word) * 0x100000001b3ULL;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };

  Value value(const program::Operand& operand) {
    if (!operand.is_series) return {.series = nullptr, .number = operand.number};
    return {.series = cache_.get(operand.spec), .number = 0.0};
  }

  Step step(const program::Atom& atom) {
    Step s{.op = atom.op, .opens_group = false, .x = value(atom.x), .y = value(atom.y)};
    const AtomKey key{s.op, s.x.series, std::bit_cast<std::uint64_t>(s.x.number), s.y.series,
                      std::bit_cast<std::uint64_t>(s.y.number)};
    auto found = atoms_.find(key);
    if (found == atoms_.end()) {
      found = atoms_.emplace(key, std::make_unique<BitSet>(atom_bits(s, bars_))).first;
    }
    s.bits = found->second.get();
    return s;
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

  std::size_t bars_;
  series::Cache cache_;
  const ExternalSeriesContext* context_;
  std::unordered_map<std::string, std::vector<Step>> lines_;
  std::unordered_map<std::string, Step> reversals_;
  std::map<AtomKey, std::unique_ptr<BitSet>> atoms_;
  std::unordered_map<std::vector<std::uintptr_t>, std::unique_ptr<BitSet>, KeyHash> lists_;
  std::map<std::pair<const BitSet*, const BitSet*>, std::unique_ptr<BitSet>> either_;
  std::unordered_map<std::uint64_t, const double*> atr_;
  std::vector<std::uintptr_t> key_;
};

// One candidate's condition lists as bit sets. Neighbouring candidates of a
// sweep mostly differ in their exits only, so the lists are compiled again only
// when the plan's lines differ from the previous plan's.
class PlanBits {
 public:
  void compile(const TilvarScriptPlan& plan, Compiler& compiler) {
    if (previous_ == nullptr || plan.entry_conditions != previous_->entry_conditions) {
      compiler.conditions(plan.entry_conditions, steps_);
      entry_ = compiler.bits(steps_);
      compiler.reversals(plan.entry_conditions, steps_);
      reversal_ = compiler.bits(steps_);
      entries_ = nullptr;
    }
    if (previous_ == nullptr || plan.short_entry_conditions != previous_->short_entry_conditions) {
      compiler.conditions(plan.short_entry_conditions, steps_);
      short_entry_ = steps_.empty() ? nullptr : compiler.bits(steps_);
      entries_ = nullptr;
    }
    if (entries_ == nullptr) entries_ = compiler.either(entry_, short_entry_);
    previous_ = &plan;
  }

  const BitSet* entry() const { return entry_; }
  const BitSet* short_entry() const { return short_entry_; }
  const BitSet* reversal() const { return reversal_; }
  const BitSet* entries() const { return entries_; }

 private:
  const TilvarScriptPlan* previous_ = nullptr;
  std::vector<Step> steps_;
  const BitSet* entry_ = nullptr;
  const BitSet* short_entry_ = nullptr;
  const BitSet* reversal_ = nullptr;
  const BitSet* entries_ = nullptr;
};

// The kernel's conditions: bit sets over the range's bars, shared by every
// candidate with the same lists.
class BitSignals {
 public:
  // The ATR series are fetched only for the ATR exits the plan applies.
  BitSignals(const TilvarScriptPlan& plan, const PlanBits& bits, Compiler& compiler)
      : entry_(bits.entry()->words().data()),
        short_entry_(bits.short_entry() != nullptr ? bits.short_entry()->words().data() : nullptr),
        reversal_(bits.reversal()->words().data()),
        entries_(bits.entries()),
        bars_(compiler.bar_count()) {
    const position::ExitRules rules = position::exit_rules(plan);
    if (rules.stop_loss_atr_multiple) stop_loss_atr_ = compiler.atr(rules.stop_loss_atr_period);
    if (rules.take_profit_atr_multiple) {
      take_profit_atr_ = compiler.atr(rules.take_profit_atr_period);
    }
  }

  bool enters_long(std::size_t i) const { return test(entry_, i); }
  bool has_short() const { return short_entry_ != nullptr; }
  bool enters_short(std::size_t i) const { return test(short_entry_, i); }
  bool reverses(std::size_t i) const { return test(reversal_, i); }
  std::size_t next_entry(std::size_t from) const { return entries_->next(from, bars_); }
  double stop_loss_atr(std::size_t i) const { return stop_loss_atr_[i]; }
  double take_profit_atr(std::size_t i) const { return take_profit_atr_[i]; }

 private:
  // The words themselves, one hop less at every bar.
  static bool test(const std::uint64_t* words, std::size_t i) {
    return (words[i >> 6] >> (i & 63)) & 1u;
  }

  const std::uint64_t* entry_;
  const std::uint64_t* short_entry_;
  const std::uint64_t* reversal_;
  const BitSet* entries_;
  std::size_t bars_;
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
  PlanBits bits;
  std::vector<BacktestMetrics> out;
  out.reserve(request.plans.size());
  for (const TilvarScriptPlan& plan : request.plans) {
    bits.compile(plan, compiler);
    BitSignals signals(plan, bits, compiler);
    out.push_back(
        position::Run(plan, request.bars, request.fee_bps, signals).run(request.first_entry_bar));
  }
  return out;
}

}  // namespace tilvarscript_cuda_engine::cpu
