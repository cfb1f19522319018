// The member names of `tilvar sweep`'s answer, which the walk-forward
// document also writes its chosen candidates under.
//
//   answer.find(sweep_answer_keys::kBestGlobalIndex);
#pragma once

namespace tilvar {

namespace sweep_answer_keys {

// The answer.
inline constexpr char kBenchmarkReturnPct[] = "benchmarkReturnPct";
inline constexpr char kBestGlobalIndex[] = "bestGlobalIndex";
inline constexpr char kCandidates[] = "candidates";
inline constexpr char kCandidatesEvaluated[] = "candidatesEvaluated";
inline constexpr char kOk[] = "ok";

// A candidate.
inline constexpr char kGlobalIndex[] = "globalIndex";
inline constexpr char kMetrics[] = "metrics";  // the worker's six-member metric summary
inline constexpr char kParams[] = "params";
inline constexpr char kQualityScore[] = "qualityScore";

}  // namespace sweep_answer_keys

}  // namespace tilvar
