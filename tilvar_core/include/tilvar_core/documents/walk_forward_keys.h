// The member names of the walk-forward document: written here once, used by
// its writer (`tilvar walk-forward`) and its reader (the typed view the report
// draws from), so that the two cannot disagree on a key. A fold's chosen
// candidate is written under the sweep answer's names, and its metric
// summaries are the worker's.
//
//   document.find(walk_forward_keys::kFolds);
#pragma once

#include <string_view>

#include "tilvar_core/documents/sweep_answer_keys.h"
#include "tilvar_core/rules/seal.h"

namespace tilvar {

inline constexpr std::string_view kWalkForwardSchema = "quenrith.tilvar_walk_forward.v1";
// walkForwardId: this prefix and the fingerprint's first 20 digits in upper case.
inline constexpr std::string_view kWalkForwardIdPrefix = "TGWF-";

namespace walk_forward_keys {

// The document; the last two are the seal, outside the fingerprinted body.
inline constexpr char kBarsFingerprint[] = "barsFingerprintSha256";
inline constexpr char kContractSha256[] = "contractSha256";
inline constexpr char kExternalSha256[] = "externalSha256";
inline constexpr char kFeeBps[] = "feeBps";
inline constexpr char kFolds[] = "folds";
inline constexpr char kFrom[] = "from";
inline constexpr char kOk[] = "ok";
inline constexpr char kOutOfSample[] = "outOfSample";
inline constexpr char kSchema[] = "schema";
inline constexpr char kStep[] = "step";
inline constexpr char kTest[] = "test";
inline constexpr char kTo[] = "to";
inline constexpr char kTrain[] = "train";
inline constexpr char kUniverseSize[] = "universeSize";
inline constexpr char kWalkForwardId[] = "walkForwardId";
inline constexpr char kFingerprint[] = "walkForwardFingerprintSha256";

// A fold. Windows are [begin, end) pairs of bar indices; the equity curve is a
// list of [bar, equity] pairs.
inline constexpr const char* kBestGlobalIndex = sweep_answer_keys::kBestGlobalIndex;
inline constexpr char kFold[] = "fold";
inline constexpr const char* kParams = sweep_answer_keys::kParams;
inline constexpr char kTestEquityCurve[] = "testEquityCurve";
inline constexpr char kTestMetrics[] = "testMetrics";
inline constexpr char kTestQualityScore[] = "testQualityScore";
inline constexpr char kTestWindow[] = "testWindow";
// [first, last] bar time of a window, beside it when the bars carry times.
inline constexpr char kTestWindowTimes[] = "testWindowTimes";
inline constexpr char kTrainMetrics[] = "trainMetrics";
inline constexpr char kTrainQualityScore[] = "trainQualityScore";
inline constexpr char kTrainWindow[] = "trainWindow";
inline constexpr char kTrainWindowTimes[] = "trainWindowTimes";

// The stitched out-of-sample result.
inline constexpr char kClosedTrades[] = "closedTrades";
inline constexpr char kCompoundedReturnPct[] = "compoundedReturnPct";
inline constexpr char kDistinctBestSets[] = "distinctBestSets";
inline constexpr char kEfficiency[] = "efficiency";
inline constexpr char kWorstDrawdownPct[] = "worstDrawdownPct";

}  // namespace walk_forward_keys

// The document's seal.
inline constexpr Seal kWalkForwardSeal{walk_forward_keys::kFingerprint,
                                       walk_forward_keys::kWalkForwardId, kWalkForwardIdPrefix};

}  // namespace tilvar
