// The round's verdict, the one step of a round's life that opens the withheld
// bars. The responses are checked against their slice documents and merged as
// `round merge` does; the workload and the dataset must be the ones pinned into
// the binaries; every candidate is run again over the
// training bars (and must give its receipt's record) and once over the holdout,
// bars 800 to the end with the indicators warmed by the bars before it and no
// entry before bar 800. From these come the best candidate's holdout score and
// rank, the holdout's own best, the probability that the training ranking is
// luck (overfitting.h) and the decision whether the best may be promoted, by a
// rule the document carries. The verdict is sealed like every document
// (verdict_keys.h); its reader and checks are documents/verdict.h.
//
//   auto verdict = round_verdict(inputs);  // {"promotionEligible":false,"verdictId":"TGRV-..."}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/documents/verdict_keys.h"
#include "tilvar_core/rules/promotion_rule.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

// The checks of the verdict's own inputs, in the order they run (after those
// of the merge).
inline constexpr const char* kCheckWorkloadIdentity = "workload-identity";
inline constexpr const char* kCheckDatasetIdentity = "dataset-identity";
inline constexpr const char* kCheckTrainingIdentity = "training-identity";
// Each candidate's training run gives exactly its receipt's record.
inline constexpr const char* kCheckTrainingReplay = "training-replay";
// The best candidate's holdout run, repeated with the reference loop, agrees.
inline constexpr const char* kCheckHoldoutReplay = "holdout-replay";

// A document read from a file, with the name it is reported under.
struct NamedDocument {
  std::string label;
  qjson::Value document;
};

struct VerdictInputs {
  std::string dataset_label;
  std::string dataset_text;        // a JSON array of bars, as the worker's embedded dataset
  NamedDocument workload;          // the training workload document
  std::vector<RoundSlice> slices;  // the round's slice documents
  std::vector<NamedResponse> responses;
};

// The verdict document, with "ok": true as every answer of the tool. Failures
// read "<label>: check <name> failed: ..." for the checks above and as `round
// merge` words them for the merge.
[[nodiscard]] tl::expected<qjson::Value, std::string> round_verdict(VerdictInputs& inputs);

// A round whose inputs round_verdict has checked, and what the verdict is
// computed from: the universe's candidates and applied plans in increasing
// global index, the whole dataset (the training bars first, the holdout after
// them), the workload's fee, the merged round result (its best candidate and the
// identities) and the fingerprint of the training bars.
struct CheckedRound {
  std::span<const tilvarscript_cuda_engine::Candidate> candidates;
  std::span<const tilvarscript_cuda_engine::TilvarScriptPlan> plans;
  std::span<const tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  const qjson::Value* result = nullptr;
  std::string training_fingerprint;
};

// Every candidate's run over the training bars, and over the whole dataset with
// the first entry at the holdout's first bar; by position in the universe.
struct VerdictRuns {
  std::vector<tilvarscript_cuda_engine::BacktestMetrics> training;
  std::vector<tilvarscript_cuda_engine::BacktestMetrics> holdout;
};
[[nodiscard]] tl::expected<VerdictRuns, std::string> run_checked_round(const CheckedRound& round);

// The sealed verdict of a checked round from its runs: holdout scores, the
// best's rank, the holdout's own best, the probability of overfitting and the
// decision (promotion_rule.h). round_verdict calls it once its checks passed.
[[nodiscard]] tl::expected<qjson::Value, std::string> checked_round_verdict(
    const CheckedRound& round, const VerdictRuns& runs);

}  // namespace tilvar
