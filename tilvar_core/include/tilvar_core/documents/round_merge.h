// Merging the worker's responses for the three slices of one round into the
// round result. Every response is verified as `tilvar verify` does and checked
// against the slice document it answers (slice_answer.h: the pinned identities
// and the receipt that evaluating the slice again gives); together they must
// name one round, workload and dataset, hold slice indices 0, 1 and 2 once
// each, and cover the candidate universe with contiguous ranges. The best
// candidate of the round is chosen with the worker's own rule over all
// candidates in increasing global index, and the result is content-addressed.
//
//   auto result = merge_round(documents, slices);  //
//   {"bestCandidate":...,"resultId":"TGRR-...",...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_view.h"
#include "tilvar_core/documents/slice_answer.h"
#include "tilvar_core/rules/seal.h"

namespace tilvar {

inline constexpr std::uint64_t kRoundSliceCount = 3;
inline constexpr std::string_view kRoundResultSchema = "quenrith.tilvar_grid_round_result.v1";
// The member names of the round result; its slices' entries and its best
// candidate are written under the receipt's names.
namespace round_result_keys {
inline constexpr char kBestCandidate[] = "bestCandidate";
inline constexpr char kCandidatesEvaluated[] = "candidatesEvaluated";
inline constexpr char kDatasetFingerprint[] = "datasetFingerprintSha256";
inline constexpr char kEffects[] = "effects";
inline constexpr char kFormalVerdictEligible[] = "formalVerdictEligible";
inline constexpr char kOk[] = "ok";
inline constexpr char kResultFingerprint[] = "resultFingerprintSha256";
inline constexpr char kResultId[] = "resultId";
inline constexpr char kRoundFingerprint[] = "roundFingerprintSha256";
inline constexpr char kRoundId[] = "roundId";
inline constexpr char kSchema[] = "schema";
inline constexpr char kSlices[] = "slices";
inline constexpr char kWorkloadFingerprint[] = "workloadFingerprintSha256";
inline constexpr char kWorkloadId[] = "workloadId";
}  // namespace round_result_keys

// The round result's seal.
inline constexpr Seal kRoundResultSeal{round_result_keys::kResultFingerprint,
                                       round_result_keys::kResultId, "TGRR-"};

inline constexpr const char* kCheckRoundIdentity = "round-identity";
inline constexpr const char* kCheckSliceIndices = "slice-indices";
inline constexpr const char* kCheckSliceCoverage = "slice-coverage";

// A failed check of the round's inputs as it is reported: "{label}: check
// {check} failed: {detail}", the label naming the input (its file, or "round").
std::string check_failure(std::string_view label, const char* check, std::string_view detail);

// A response and the name it is reported under (its file).
struct NamedResponse {
  std::string label;
  qjson::Value response;
  // The view of a response verified already (read_responses) (borrowing from
  // `response`, which keeps its receipt only).
  std::optional<ReceiptView> view;
};

// A verified response's receipt and its typed view, borrowed from its
// NamedResponse. verify_round_members fills the view; slice_index() and
// candidates() read the receipt itself, so a receipt made by hand serves too.
struct VerifiedSlice {
  std::string label;
  const qjson::Value* receipt = nullptr;
  ReceiptView view{};
  std::uint64_t slice_index() const;
  const qjson::Array& candidates() const;
};

// Where the round's best candidate stands: the slice (by position in the list
// handed in) and the candidate's position in that slice's receipt.
struct RoundPick {
  std::size_t slice = 0;
  std::size_t candidate = 0;
};

// The worker's rule over the candidates of `slices`, slice after slice and in
// each in receipt order; nullopt when there is no candidate.
std::optional<RoundPick> select_round_best(const std::vector<VerifiedSlice>& slices);

// Verifies each response and checks that they belong to one round. With
// `require_complete` the slices must be exactly 0, 1 and 2 and cover the
// universe; without it any subset of distinct slices passes. The result is
// ordered by slice index. Failures read "<label>: check <name> failed: ...".
[[nodiscard]] tl::expected<std::vector<VerifiedSlice>, std::string> verify_round_members(
    const std::vector<NamedResponse>& responses, bool require_complete);

// The round result of slices verified as one complete round, ready to print.
[[nodiscard]] tl::expected<qjson::Value, std::string> round_result(
    const std::vector<VerifiedSlice>& slices);

// Checks every response against the slice among `slices` whose index its
// receipt names (check_slice_answer); a response whose slice was not given is
// refused. Each slice is evaluated again at most once. Failures read
// "<label>: check <name> failed: ...".
[[nodiscard]] tl::expected<void, std::string> check_round_answers(
    const std::vector<NamedResponse>& responses, std::vector<RoundSlice>& slices);

// The round result of three responses checked against their slices, ready to
// print.
[[nodiscard]] tl::expected<qjson::Value, std::string> merge_round(
    const std::vector<NamedResponse>& responses, std::vector<RoundSlice>& slices);

}  // namespace tilvar
