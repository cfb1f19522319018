// Verification of one worker response by a reader who runs nothing: the
// receipt's canonical body, fingerprint and execution identifier, every
// candidate record and its content address, the candidate range against the
// count, the best candidate against the worker's selection rule, and the replay
// summary against the best candidate. Optionally the slice is evaluated again
// with the worker's own pipeline and must give the same receipt body.
//
// The checks are one table of {name, function}, run in its order; they stop at
// the first failure, which names the check, and the list of passed checks is
// the list of those that ran:
//   auto passed = verify_response(*response, std::nullopt);
//   if (!passed) puts(passed.error().text().c_str());  // "check receipt-fingerprint failed: ..."
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/check_table.h"
#include "tilvar_core/documents/receipt_view.h"

namespace tilvar {

// The names of the checks in the order they run; the last runs only with a
// slice document to replay.
inline constexpr const char* kCheckResponseEnvelope = "response-envelope";
inline constexpr const char* kCheckCanonicalBody = "receipt-canonical-body";
inline constexpr const char* kCheckReceiptFingerprint = "receipt-fingerprint";
inline constexpr const char* kCheckExecutionId = "execution-id";
inline constexpr const char* kCheckCandidateRecords = "candidate-records";
inline constexpr const char* kCheckCandidateFingerprints = "candidate-fingerprints";
inline constexpr const char* kCheckCandidateRange = "candidate-range";
inline constexpr const char* kCheckBestCandidate = "best-candidate";
inline constexpr const char* kCheckReplayMetrics = "replay-metrics";
inline constexpr const char* kCheckReplayReceipt = "replay-receipt";

// The worker's rule over scores in evaluation order (a null score is a NaN):
// the first candidate is the initial best and only a strictly higher score
// replaces it. The position of the winner; nullopt for no scores.
std::optional<std::size_t> select_best_position(const std::vector<const qjson::Value*>& scores);

// A response that passed every check: the names of the checks that ran, in
// order, and the typed view of its receipt (borrowing from the response).
struct VerifiedResponse {
  std::vector<std::string> checks;
  ReceiptView view;
};

// The slice document a response is replayed against: its name for the
// messages, and its bytes as the worker would read them (at most one byte past
// the worker's input bound), or why they could not be read, which the
// replay check reports.
struct ReplaySlice {
  std::string name;
  tl::expected<std::string, std::string> bytes;
};

// Runs the checks; with `replay` its slice document is evaluated again.
[[nodiscard]] tl::expected<VerifiedResponse, CheckFailure> verify_response(
    const qjson::Value& response, const std::optional<ReplaySlice>& replay);

}  // namespace tilvar
