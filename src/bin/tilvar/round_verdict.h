// The round's verdict, the one step of a round's life that opens the withheld
// bars. The responses are merged as `round merge` merges them; the workload and
// the dataset must be the round's; every candidate is run again over the
// training bars (and must give its receipt's record) and once over the holdout,
// bars 800 to the end with the indicators warmed by the bars before it and no
// entry before bar 800. From these come the best candidate's holdout score and
// rank, the holdout's own best, the probability that the training ranking is
// luck (overfitting.h) and the decision whether the best may be promoted, by a
// rule the document carries. The verdict is content-addressed like a receipt.
//
//   auto verdict = round_verdict(inputs);  // {"promotionEligible":false,"verdictId":"TGRV-..."}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "receipt_verify.h"
#include "round_merge.h"

namespace tilvar_cli {

inline constexpr std::string_view kVerdictSchema = "quenrith.tilvar_grid_round_verdict.v1";

// The checks of the verdict's own inputs, in the order they run (after those
// of the merge).
inline constexpr const char* kCheckWorkloadIdentity = "workload-identity";
inline constexpr const char* kCheckDatasetIdentity = "dataset-identity";
inline constexpr const char* kCheckTrainingIdentity = "training-identity";
// Each candidate's training run gives exactly its receipt's record.
inline constexpr const char* kCheckTrainingReplay = "training-replay";
// The best candidate's holdout run, repeated with the reference loop, agrees.
inline constexpr const char* kCheckHoldoutReplay = "holdout-replay";

// The checks of a verdict document read on its own, and of its recomputation.
inline constexpr const char* kCheckVerdictEnvelope = "verdict-envelope";
inline constexpr const char* kCheckVerdictFingerprint = "verdict-fingerprint";
inline constexpr const char* kCheckVerdictId = "verdict-id";
inline constexpr const char* kCheckVerdictReplay = "verdict-replay";

// The cross-validation of the training bars: 16 blocks of 50.
inline constexpr std::size_t kOverfittingBlocks = 16;
inline constexpr std::size_t kOverfittingBlockBars = 50;

// The promotion rule, carried by every verdict.
inline constexpr std::uint64_t kMinHoldoutClosedTrades = 5;
inline constexpr double kMinHoldoutQualityScore = 0.0;
inline constexpr double kMaxProbabilityOfOverfitting = 0.5;

// A document read from a file, with the name it is reported under.
struct NamedDocument {
  std::string label;
  qjson::Value document;
};

struct VerdictInputs {
  std::string dataset_label;
  std::string dataset_text;  // a JSON array of bars, as the worker's embedded dataset
  NamedDocument workload;    // the training workload document
  std::vector<NamedResponse> responses;
};

// The verdict document, with "ok": true as every answer of the tool. Failures
// read "<label>: check <name> failed: ..." for the checks above and as `round
// merge` words them for the merge.
[[nodiscard]] tl::expected<qjson::Value, std::string> round_verdict(const VerdictInputs& inputs);

// Reads the files and computes the verdict.
[[nodiscard]] tl::expected<qjson::Value, std::string> round_verdict_from_files(
    const std::string& dataset_path, const std::string& workload_path,
    const std::vector<std::string>& response_paths);

// True when `document` declares itself a verdict (its schema), so that verify
// reads it as one.
bool is_verdict_document(const qjson::Value& document);

// The checks of a verdict on its own: its schema, effects and identity members,
// the fingerprint of its canonical text without verdictFingerprintSha256 and
// verdictId, and the id. The names of the checks passed.
[[nodiscard]] tl::expected<std::vector<std::string>, CheckFailure> verify_verdict(
    const qjson::Value& verdict);

// verify_verdict, then the verdict computed again from the inputs must be the
// same document byte for byte.
[[nodiscard]] tl::expected<std::vector<std::string>, CheckFailure> verify_verdict_replay(
    const qjson::Value& verdict, const std::string& dataset_path, const std::string& workload_path,
    const std::vector<std::string>& response_paths);

}  // namespace tilvar_cli
