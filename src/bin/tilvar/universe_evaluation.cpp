#include "universe_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "slice_worker/evaluation.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

namespace tilvar_cli {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

// Large enough that the kernel shares its series over many plans, small enough
// that every thread gets many chunks and they finish together.
constexpr std::size_t kMaxChunk = 256;
constexpr std::size_t kChunksPerThread = 4;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

std::string candidate_failed(std::uint64_t global_index, const tce::EngineError& error) {
  return "candidate " + std::to_string(global_index) + " failed: " + error.render();
}

// Only what the six-member summary reads stays.
tce::BacktestMetrics summary_only(tce::BacktestMetrics metrics) {
  metrics.trade_log = {};
  metrics.strategy_name = {};
  metrics.asset = {};
  return metrics;
}

// What one chunk leaves behind for the combination in global-index order.
struct ChunkResult {
  // The chunk's first strictly highest non-NaN score, the only candidate of the
  // chunk that can become the best after the first candidate of the list.
  std::optional<CandidateOutcome> champion;
  std::optional<CandidateOutcome> first;  // chunk 0 only: the list's first candidate
  std::optional<std::string> error;
};

// The K best seen by one thread, as a heap whose top ranks last.
class TopKeeper {
 public:
  explicit TopKeeper(std::size_t limit) : limit_(limit) {}

  void offer(const CandidateOutcome& outcome) {
    if (kept_.size() < limit_) {
      kept_.push_back(outcome);
      std::push_heap(kept_.begin(), kept_.end(), ranks_before);
    } else if (ranks_before(outcome, kept_.front())) {
      std::pop_heap(kept_.begin(), kept_.end(), ranks_before);
      kept_.back() = outcome;
      std::push_heap(kept_.begin(), kept_.end(), ranks_before);
    }
  }
  std::vector<CandidateOutcome>& kept() { return kept_; }

 private:
  std::size_t limit_;
  std::vector<CandidateOutcome> kept_;
};

class Evaluator {
 public:
  Evaluator(const UniverseEvaluationRequest& request, double benchmark)
      : request_(request),
        benchmark_(benchmark),
        chunk_size_(chunk_size(request.candidates.size(), request.threads)),
        chunk_count_((request.candidates.size() + chunk_size_ - 1) / chunk_size_),
        chunks_(chunk_count_),
        first_failed_chunk_(chunk_count_) {
    if (!request.top) all_.resize(request.candidates.size());
  }

  // Runs the chunks on the threads, reporting progress from this thread.
  void run() {
    const std::size_t threads = std::max<std::size_t>(
        1, std::min(request_.threads, std::max<std::size_t>(1, chunk_count_)));
    keepers_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) keepers_.emplace_back(request_.top.value_or(0));
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([this, t] { work(keepers_[t]); });
    }
    {
      std::unique_lock lock(mutex_);
      while (!finished_.wait_for(lock, kProgressInterval,
                                 [&] { return finished_threads_ == workers.size(); })) {
        if (request_.progress) request_.progress(done_.load());
      }
    }
    for (std::thread& worker : workers) worker.join();
    if (request_.progress) request_.progress(done_.load());
  }

  tl::expected<UniverseEvaluation, std::string> result() {
    if (fault_) return tl::unexpected(*fault_);
    for (ChunkResult& chunk : chunks_) {
      if (chunk.error) return tl::unexpected(std::move(*chunk.error));
    }
    UniverseEvaluation evaluation;
    evaluation.candidates_evaluated = request_.candidates.size();
    evaluation.benchmark_return_pct = benchmark_;
    if (chunk_count_ == 0) return evaluation;

    // The worker's rule over the whole list: the first candidate, then each
    // chunk's champion in chunk order. A champion is the only one of its chunk
    // that a strictly higher score could bring in, and a NaN first candidate
    // is never replaced.
    slice_worker::BestSelection selection;
    CandidateOutcome& first = *chunks_.front().first;
    (void)selection.offer(first.quality_score);
    evaluation.best = std::move(first);
    for (ChunkResult& chunk : chunks_) {
      if (chunk.champion && selection.offer(chunk.champion->quality_score)) {
        evaluation.best = std::move(*chunk.champion);
      }
    }

    if (!request_.top) {
      evaluation.listed = std::move(all_);
      return evaluation;
    }
    std::vector<CandidateOutcome> merged;
    for (TopKeeper& keeper : keepers_) {
      for (CandidateOutcome& outcome : keeper.kept()) merged.push_back(std::move(outcome));
    }
    std::sort(merged.begin(), merged.end(), ranks_before);
    if (merged.size() > *request_.top) merged.resize(*request_.top);
    evaluation.listed = std::move(merged);
    return evaluation;
  }

 private:
  static std::size_t chunk_size(std::size_t count, std::size_t threads) {
    const std::size_t pieces = std::max<std::size_t>(1, threads) * kChunksPerThread;
    return std::clamp<std::size_t>((count + pieces - 1) / pieces, 1, kMaxChunk);
  }

  void work(TopKeeper& keeper) {
    try {
      // One applier per thread: it keeps the rewritten lines of the sets it
      // has applied.
      tce::PlanApplier applier(request_.plan);
      for (;;) {
        const std::size_t chunk = next_chunk_.fetch_add(1);
        // Chunks after a failed one are not needed: the first failure in
        // global order is the answer, and every chunk before it still runs.
        if (chunk >= chunk_count_ || chunk > first_failed_chunk_.load()) break;
        run_chunk(chunk, applier, keeper);
      }
    } catch (const std::exception& error) {
      record_fault(std::string("internal fault: ") + error.what());
    } catch (...) {
      record_fault("internal fault");
    }
    std::lock_guard lock(mutex_);
    ++finished_threads_;
    finished_.notify_one();
  }

  void record_fault(std::string text) {
    std::lock_guard lock(mutex_);
    if (!fault_) fault_ = std::move(text);
    first_failed_chunk_.store(0);
  }

  void run_chunk(std::size_t chunk, tce::PlanApplier& applier, TopKeeper& keeper) {
    const std::size_t begin = chunk * chunk_size_;
    const std::size_t end = std::min(begin + chunk_size_, request_.candidates.size());
    const auto candidates = request_.candidates.subspan(begin, end - begin);
    std::vector<tce::TilvarScriptPlan> plans;
    plans.reserve(candidates.size());
    for (const tce::Candidate& candidate : candidates) {
      plans.push_back(applier.apply(candidate.params));
    }
    auto metrics = run_plans(plans);
    if (!metrics) {
      chunks_[chunk].error = first_failure(candidates, plans);
      std::size_t seen = first_failed_chunk_.load();
      while (chunk < seen && !first_failed_chunk_.compare_exchange_weak(seen, chunk)) {
      }
      return;
    }

    ChunkResult& result = chunks_[chunk];
    slice_worker::BestSelection selection;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      tce::BacktestMetrics& run = (*metrics)[i];
      const double score = tce::strategy_quality_score_v2_for_metrics(run, benchmark_);
      CandidateOutcome outcome{.global_index = candidates[i].index,
                               .params = candidates[i].params,
                               .quality_score = score,
                               .metrics = summary_only(std::move(run))};
      if (chunk == 0 && i == 0) result.first = outcome;
      if (!std::isnan(score) && selection.offer(score)) result.champion = outcome;
      if (request_.top) {
        keeper.offer(outcome);
      } else {
        all_[begin + i] = std::move(outcome);
      }
    }
    done_.fetch_add(candidates.size());
  }

  tce::EngineResult<std::vector<tce::BacktestMetrics>> run_plans(
      std::span<const tce::TilvarScriptPlan> plans) const {
    return tce::cpu::run_candidate_range(
        tce::cpu::CandidateRangeRequest{.plans = plans,
                                        .bars = request_.bars,
                                        .fee_bps = request_.fee_bps,
                                        .context = request_.context,
                                        .first_entry_bar = tce::cpu::kFirstEntryBar});
  }

  // The chunk failed as a whole; one plan at a time names its first failing
  // candidate.
  std::string first_failure(std::span<const tce::Candidate> candidates,
                            std::span<const tce::TilvarScriptPlan> plans) const {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      auto single = run_plans(plans.subspan(i, 1));
      if (!single) return candidate_failed(candidates[i].index, single.error());
    }
    return "candidate range failed, yet each of its candidates ran";
  }

  const UniverseEvaluationRequest& request_;
  const double benchmark_;
  const std::size_t chunk_size_;
  const std::size_t chunk_count_;
  std::vector<ChunkResult> chunks_;
  std::vector<CandidateOutcome> all_;
  std::vector<TopKeeper> keepers_;
  std::atomic<std::size_t> next_chunk_ = 0;
  std::atomic<std::size_t> first_failed_chunk_;
  std::atomic<std::uint64_t> done_ = 0;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t finished_threads_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace

bool ranks_before(const CandidateOutcome& a, const CandidateOutcome& b) {
  const bool a_nan = std::isnan(a.quality_score);
  const bool b_nan = std::isnan(b.quality_score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.quality_score != b.quality_score) return a.quality_score > b.quality_score;
  return a.global_index < b.global_index;
}

tl::expected<UniverseEvaluation, std::string> evaluate_universe(
    const UniverseEvaluationRequest& request) {
  Evaluator evaluator(request, slice_worker::benchmark_return_pct(request.bars));
  evaluator.run();
  return evaluator.result();
}

}  // namespace tilvar_cli
