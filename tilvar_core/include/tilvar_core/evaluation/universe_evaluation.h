// Evaluating a stream of candidates over one bar window on several threads:
// each candidate's plan is backtested with the range kernel, scored against the
// window's buy-and-hold return as the worker scores its training bars, and the
// best is chosen with the worker's rule. Threads take the candidates a chunk at
// a time from one source, in global-index order; what a chunk leaves behind
// lands at its own positions or in its thread's K best, and is combined in
// global-index order afterwards, so the answer does not depend on the number of
// threads. With --top, memory is bounded by K and the chunks in flight, however
// long the source.
//
//   auto range = tce::walk_param_sweep_candidate_range(plan, 1'000'000, 0, 1'000'000);
//   CandidateWalkSource source(std::move(*range));
//   auto evaluation = evaluate_universe({.plan = plan, .candidates = source, .bars = bars,
//                                        .fee_bps = 10.0, .threads = 8, .top = 10});
//   evaluation->best->global_index;  // the worker's choice over the whole range
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "qjson/value.h"
#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

// One evaluated candidate. The metrics keep only what the six-member summary
// reads: the trade log and the strategy's names are dropped, so a kept
// candidate costs the same whatever the run traded.
struct CandidateOutcome {
  std::uint64_t global_index = 0;
  tilvarscript_cuda_engine::ParamSet params;
  double quality_score = 0.0;
  tilvarscript_cuda_engine::BacktestMetrics metrics;
};

// Called from the evaluating thread with the number of candidates finished so
// far, at least once at the end.
using ProgressCallback = std::function<void(std::uint64_t done)>;

// Where an evaluation takes its candidates from: size() of them, in increasing
// global index. The evaluation calls next() from one thread at a time.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `candidate` with the next one, reusing its storage; false once all
  // have been given.
  virtual bool next(tilvarscript_cuda_engine::Candidate& candidate) = 0;
};

// A list the caller holds, given from its start.
class CandidateListSource final : public CandidateSource {
 public:
  explicit CandidateListSource(std::span<const tilvarscript_cuda_engine::Candidate> list)
      : list_(list) {}
  std::uint64_t size() const override { return list_.size(); }
  bool next(tilvarscript_cuda_engine::Candidate& candidate) override;

 private:
  std::span<const tilvarscript_cuda_engine::Candidate> list_;
  std::size_t given_ = 0;
};

// A range of a plan's universe, walked as the threads ask for it.
class CandidateWalkSource final : public CandidateSource {
 public:
  explicit CandidateWalkSource(tilvarscript_cuda_engine::CandidateRangeWalk walk)
      : walk_(std::move(walk)) {}
  std::uint64_t size() const override { return walk_.size(); }
  bool next(tilvarscript_cuda_engine::Candidate& candidate) override {
    return walk_.next(candidate);
  }

 private:
  tilvarscript_cuda_engine::CandidateRangeWalk walk_;
};

struct UniverseEvaluationRequest {
  const tilvarscript_cuda_engine::TilvarScriptPlan& plan;
  // Read once, by this evaluation.
  CandidateSource& candidates;
  std::span<const tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  const tilvarscript_cuda_engine::ExternalSeriesContext* context = nullptr;
  std::size_t threads = 1;
  // Keep only the K best (K >= 1); all candidates when absent.
  std::optional<std::size_t> top;
  ProgressCallback progress;
  // Once this holds true no further chunk is taken and the evaluation fails
  // with kCancelledMessage (run_hooks.h).
  const std::atomic<bool>* cancel = nullptr;
};

struct UniverseEvaluation {
  std::uint64_t candidates_evaluated = 0;
  double benchmark_return_pct = 0.0;
  std::optional<CandidateOutcome> best;  // absent only for an empty source
  // Every candidate in global-index order, or with `top` the K best in rank
  // order (ranks_before).
  std::vector<CandidateOutcome> listed;
};

// The rank order of --top: higher score first, equal scores by lower global
// index, NaN scores after every number (among themselves by global index).
bool ranks_before(const CandidateOutcome& a, const CandidateOutcome& b);

// The most candidates the threads of an evaluation of `count` candidates hold
// at once: one chunk each.
std::uint64_t candidates_in_flight(std::uint64_t count, std::size_t threads);

// Fails with the first failing candidate in global-index order, as the worker
// words it: "candidate {index} failed: {engine error}". Evaluates nothing after
// the chunk that holds it.
[[nodiscard]] tl::expected<UniverseEvaluation, std::string> evaluate_universe(
    const UniverseEvaluationRequest& request);

}  // namespace tilvar
