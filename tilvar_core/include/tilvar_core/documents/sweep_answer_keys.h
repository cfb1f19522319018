// The member names of `tilvar sweep`'s answer: written here once, used by its
// writer (sweep_answer.h), its reader (sweep_answer_view.h) and the merge of
// split sweeps, and by the walk-forward document for its chosen candidates.
//
//   answer.find(sweep_answer_keys::kBestGlobalIndex);
#pragma once

#include <string_view>

#include "tilvar_core/rules/seal.h"

namespace tilvar {

inline constexpr std::string_view kSweepAnswerSchema = "quenrith.tilvar_sweep_answer.v1";

namespace sweep_answer_keys {

// The answer.
inline constexpr char kBenchmarkReturnPct[] = "benchmarkReturnPct";
inline constexpr char kBestGlobalIndex[] = "bestGlobalIndex";
inline constexpr char kCandidates[] = "candidates";
inline constexpr char kCandidatesEvaluated[] = "candidatesEvaluated";
inline constexpr char kOk[] = "ok";
// [first, last] bar time of the window, when every bar carries one.
inline constexpr char kWindowTimes[] = "windowTimes";
// The contract check's findings, added by the command line (strict_contract.h).
inline constexpr char kWarnings[] = "warnings";
inline constexpr char kDiagnostics[] = "diagnostics";

// What an evaluated answer was computed from.
inline constexpr char kBarsFingerprint[] = "barsFingerprintSha256";  // as the worker's
inline constexpr char kContractSha256[] = "contractSha256";          // of the contract text
inline constexpr char kExternalSha256[] = "externalSha256";          // of the series, when given
inline constexpr char kFeeBps[] = "feeBps";
inline constexpr char kFrom[] = "from";  // the window [from, to) of the bars file
inline constexpr char kTo[] = "to";
inline constexpr char kUniverseSize[] = "universeSize";
// [start, end) of the candidates evaluated; a merged answer with gaps lists
// its ranges instead: [[start, end], ...].
inline constexpr char kRange[] = "range";
inline constexpr char kTop[] = "top";  // K, or null for every candidate
inline constexpr char kSchema[] = "schema";
// The seal, outside the fingerprinted body.
inline constexpr char kFingerprint[] = "sweepFingerprintSha256";
inline constexpr char kSweepId[] = "sweepId";

// A candidate.
inline constexpr char kGlobalIndex[] = "globalIndex";
inline constexpr char kMetrics[] = "metrics";  // the worker's six-member metric summary
inline constexpr char kParams[] = "params";
inline constexpr char kQualityScore[] = "qualityScore";

}  // namespace sweep_answer_keys

// sweepId: "TGSW-" and the fingerprint's first 20 digits in upper case.
inline constexpr Seal kSweepAnswerSeal{sweep_answer_keys::kFingerprint, sweep_answer_keys::kSweepId,
                                       "TGSW-"};

}  // namespace tilvar
