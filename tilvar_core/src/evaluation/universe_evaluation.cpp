#include "tilvar_core/evaluation/universe_evaluation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "tilvar_core/evaluation/run_hooks.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/score_order.h"
#include "tilvarscript_cuda_engine/cpu/range_kernel.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

// Large enough that the kernel shares its series over many plans, small enough
// that every thread gets many chunks. Towards the end chunks shrink, down to
// kMinTailChunk, so that the threads finish together rather than wait for the
// last full chunk.
constexpr std::size_t kMaxChunk = 256;
constexpr std::size_t kChunksPerThread = 4;
constexpr std::size_t kMinTailChunk = 32;
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// Only what the six-member summary reads stays.
tce::BacktestMetrics summary_only(tce::BacktestMetrics metrics) {
  metrics.trade_log = {};
  metrics.strategy_name = {};
  metrics.asset = {};
  return metrics;
}

std::size_t chunk_size(std::uint64_t count, std::size_t threads) {
  const std::uint64_t pieces = std::max<std::uint64_t>(1, threads) * kChunksPerThread;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>((count + pieces - 1) / pieces, 1, kMaxChunk));
}

std::size_t thread_count(std::uint64_t chunks, std::size_t threads) {
  return static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(threads, std::max<std::uint64_t>(1, chunks))));
}

// The rank order on the two figures it reads.
bool ranks_before(double a_score, std::uint64_t a_index, double b_score, std::uint64_t b_index) {
  return candidate_ranks_before(a_score, a_index, b_score, b_index);
}

// The K best seen by one thread, as a heap whose top ranks last.
class TopKeeper {
 public:
  explicit TopKeeper(std::size_t limit) : limit_(limit) {}

  // Whether a candidate of this score and index would be kept.
  bool wants(double score, std::uint64_t index) const {
    if (kept_.size() < limit_) return true;
    const CandidateOutcome& last = kept_.front();
    return ranks_before(score, index, last.quality_score, last.global_index);
  }
  // Keeps a candidate that wants() accepted.
  void keep(CandidateOutcome outcome) {
    if (kept_.size() == limit_) {
      std::pop_heap(kept_.begin(), kept_.end(), by_rank);
      kept_.back() = std::move(outcome);
    } else {
      kept_.push_back(std::move(outcome));
    }
    std::push_heap(kept_.begin(), kept_.end(), by_rank);
  }
  std::vector<CandidateOutcome>& kept() { return kept_; }

 private:
  static bool by_rank(const CandidateOutcome& a, const CandidateOutcome& b) {
    return ranks_before(a, b);
  }
  std::size_t limit_;
  std::vector<CandidateOutcome> kept_;
};

// A chunk's place: its index in taking order, which is global-index order,
// and its first candidate's position in the source.
struct Chunk {
  std::size_t index = 0;
  std::uint64_t begin = 0;
};

// What one thread holds: its chunk in flight and what it keeps of the chunks
// it has evaluated. Each on its own cache lines, as every thread writes its
// own often.
struct alignas(64) ThreadState {
  explicit ThreadState(std::size_t top) : keeper(top) {}

  std::vector<tce::Candidate> chunk;
  std::vector<tce::TilvarScriptPlan> plans;
  TopKeeper keeper;
  // The thread's best non-NaN candidate in rank order. Over the whole list the
  // worker's rule chooses the first candidate when its score is NaN (nothing
  // is strictly higher than NaN) and otherwise the first of the highest
  // scores, which is the best of these in rank order.
  std::optional<CandidateOutcome> champion;
};

class Evaluator {
 public:
  Evaluator(const UniverseEvaluationRequest& request, double benchmark)
      : request_(request),
        benchmark_(benchmark),
        count_(request.candidates.size()),
        chunk_size_(chunk_size(count_, request.threads)),
        threads_(thread_count((count_ + chunk_size_ - 1) / chunk_size_, request.threads)) {
    if (!request.top) all_.resize(count_);
  }

  // Runs the chunks on the threads, reporting progress from this thread.
  void run() {
    const std::size_t threads = threads_;
    states_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) states_.emplace_back(request_.top.value_or(0));
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([this, t] { work(states_[t]); });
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
    if (first_failure_) return tl::unexpected(std::move(*first_failure_));
    UniverseEvaluation evaluation;
    evaluation.candidates_evaluated = count_;
    evaluation.benchmark_return_pct = benchmark_;
    if (count_ == 0) return evaluation;

    if (std::isnan(first_->quality_score)) {
      evaluation.best = std::move(first_);
    } else {
      for (ThreadState& state : states_) {
        if (state.champion &&
            (!evaluation.best || ranks_before(*state.champion, *evaluation.best))) {
          evaluation.best = std::move(state.champion);
        }
      }
    }

    if (!request_.top) {
      evaluation.listed = std::move(all_);
      return evaluation;
    }
    std::vector<CandidateOutcome> merged;
    for (ThreadState& state : states_) {
      for (CandidateOutcome& outcome : state.keeper.kept()) merged.push_back(std::move(outcome));
    }
    std::sort(
        merged.begin(), merged.end(),
        [](const CandidateOutcome& a, const CandidateOutcome& b) { return ranks_before(a, b); });
    if (merged.size() > *request_.top) merged.resize(*request_.top);
    evaluation.listed = std::move(merged);
    return evaluation;
  }

 private:
  void work(ThreadState& state) {
    try {
      // One applier per thread: it keeps the rewritten lines of the sets it
      // has applied.
      tce::PlanApplier applier(request_.plan);
      while (const std::optional<Chunk> chunk = take_chunk(state.chunk)) {
        run_chunk(*chunk, applier, state);
      }
      // Freed here, by the thread that allocated them, all threads at once;
      // left to the destructor they would be freed one thread's worth after
      // another once every thread has finished.
      state.chunk = {};
      state.plans = {};
    } catch (const std::exception& error) {
      record_fault(std::string("internal fault: ") + error.what());
    } catch (...) {
      record_fault("internal fault");
    }
    std::lock_guard lock(mutex_);
    ++finished_threads_;
    finished_.notify_one();
  }

  // The next chunk's index and candidates, taken from the source in chunk
  // order; none once the source is spent or a chunk before has failed: the
  // first failure in global order is the answer, and every chunk before it has
  // been taken already.
  std::optional<Chunk> take_chunk(std::vector<tce::Candidate>& into) {
    std::lock_guard lock(source_mutex_);
    if (taken_ == count_ || stopped_ || (first_failure_ && next_chunk_ > first_failed_chunk_)) {
      return std::nullopt;
    }
    if (request_.cancel != nullptr && request_.cancel->load()) {
      fault_locked(std::string(kCancelledMessage));
      return std::nullopt;
    }
    const Chunk chunk{.index = next_chunk_++, .begin = taken_};
    const std::uint64_t remaining = count_ - taken_;
    const std::uint64_t tail = remaining / (2 * threads_);
    const std::uint64_t size = std::min(
        remaining, std::clamp<std::uint64_t>(
                       tail, std::min<std::uint64_t>(kMinTailChunk, chunk_size_), chunk_size_));
    into.resize(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < into.size(); ++i) {
      if (!request_.candidates.next(into[i])) {
        fault_locked("internal fault: the candidates ended after " + std::to_string(taken_ + i) +
                     " of " + std::to_string(count_));
        return std::nullopt;
      }
    }
    taken_ += size;
    return chunk;
  }

  void record_fault(std::string text) {
    std::lock_guard lock(source_mutex_);
    fault_locked(std::move(text));
  }

  void fault_locked(std::string text) {
    if (!fault_) fault_ = std::move(text);
    stopped_ = true;
  }

  void record_failure(std::size_t chunk, std::string text) {
    std::lock_guard lock(source_mutex_);
    if (first_failure_ && chunk >= first_failed_chunk_) return;
    first_failed_chunk_ = chunk;
    first_failure_ = std::move(text);
  }

  void run_chunk(const Chunk& chunk, tce::PlanApplier& applier, ThreadState& state) {
    const std::span<const tce::Candidate> candidates = state.chunk;
    state.plans.clear();
    for (const tce::Candidate& candidate : candidates) {
      state.plans.push_back(applier.apply(candidate.params));
    }
    auto metrics = run_plans(state.plans);
    if (!metrics) {
      record_failure(chunk.index, first_failure(candidates, state.plans));
      return;
    }

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const tce::Candidate& candidate = candidates[i];
      tce::BacktestMetrics& run = (*metrics)[i];
      const double score = tce::strategy_quality_score_v2_for_metrics(run, benchmark_);
      const bool first = chunk.begin == 0 && i == 0;
      const bool champion =
          !std::isnan(score) &&
          (!state.champion || ranks_before(score, candidate.index, state.champion->quality_score,
                                           state.champion->global_index));
      const bool kept = !request_.top || state.keeper.wants(score, candidate.index);
      if (!first && !champion && !kept) continue;
      CandidateOutcome outcome{.global_index = candidate.index,
                               .params = candidate.params,
                               .quality_score = score,
                               .metrics = summary_only(std::move(run))};
      if (first) first_ = outcome;
      if (champion) state.champion = outcome;
      if (!request_.top) {
        all_[static_cast<std::size_t>(chunk.begin + i)] = std::move(outcome);
      } else if (kept) {
        state.keeper.keep(std::move(outcome));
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
      if (!single) return tilvar::candidate_failed(candidates[i].index, single.error());
    }
    return "candidate range failed, yet each of its candidates ran";
  }

  const UniverseEvaluationRequest& request_;
  const double benchmark_;
  const std::uint64_t count_;
  const std::size_t chunk_size_;
  const std::size_t threads_;
  std::vector<CandidateOutcome> all_;
  std::vector<ThreadState> states_;
  std::optional<CandidateOutcome> first_;  // written by the thread of chunk 0
  std::atomic<std::uint64_t> done_ = 0;

  // The source and what decides which chunks still run.
  std::mutex source_mutex_;
  std::size_t next_chunk_ = 0;
  std::uint64_t taken_ = 0;  // candidates taken from the source
  bool stopped_ = false;     // by a fault
  std::size_t first_failed_chunk_ = 0;
  std::optional<std::string> first_failure_;
  std::optional<std::string> fault_;

  std::mutex mutex_;
  std::condition_variable finished_;
  std::size_t finished_threads_ = 0;
};

}  // namespace

bool ranks_before(const CandidateOutcome& a, const CandidateOutcome& b) {
  return ranks_before(a.quality_score, a.global_index, b.quality_score, b.global_index);
}

std::uint64_t candidates_in_flight(std::uint64_t count, std::size_t threads) {
  const std::size_t size = chunk_size(count, threads);
  return static_cast<std::uint64_t>(thread_count((count + size - 1) / size, threads)) * size;
}

bool CandidateListSource::next(tce::Candidate& candidate) {
  if (given_ == list_.size()) return false;
  candidate = list_[given_++];
  return true;
}

tl::expected<UniverseEvaluation, std::string> evaluate_universe(
    const UniverseEvaluationRequest& request) {
  Evaluator evaluator(request, tilvar::benchmark_return_pct(request.bars));
  evaluator.run();
  return evaluator.result();
}

}  // namespace tilvar
