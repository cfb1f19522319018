// An evaluated sweep answer read back through one table of named checks run in
// order, as the other documents are: sweep-envelope (an object of the schema,
// "ok" true and both seal members strings; a listing, which has no seal, is
// named as one), sweep-fingerprint (sweepFingerprintSha256 is the SHA-256 of
// the canonical text without the seal), sweep-id (sweepId is the one that
// fingerprint gives), sweep-members (no member but the answer's, each of its
// kind: addresses of 64 digits, counts, reals or null, the ranges ascending
// and inside the universe, every candidate exactly its four members) and
// sweep-candidates (what the answer says of its candidates holds together:
// candidatesEvaluated is the ranges' length; every candidate lies in a range,
// once; without --top all of them in global-index order and bestGlobalIndex
// the worker's rule over them; with --top the min(K, evaluated) best in the
// sweep's rank order and bestGlobalIndex the first of them, or the range's
// first candidate when its score was NaN). A seal proves only that nobody
// changed the answer after it was sealed: what it was computed from is for
// the reader to check (evaluation/sweep_merge.h recomputes a sample).
//
//   auto verified = verify_sweep_answer(std::move(document));
//   if (!verified) puts(verified.error().text().c_str());  // "check sweep-id failed: ..."
//   verified->answer.candidates.front().global_index;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/check_table.h"
#include "tilvar_core/documents/sweep_answer.h"

namespace tilvar {

// The names of the checks, in the order they run.
inline constexpr const char* kCheckSweepEnvelope = "sweep-envelope";
inline constexpr const char* kCheckSweepFingerprint = "sweep-fingerprint";
inline constexpr const char* kCheckSweepId = "sweep-id";
inline constexpr const char* kCheckSweepMembers = "sweep-members";
inline constexpr const char* kCheckSweepCandidates = "sweep-candidates";

// One listed candidate: its figures the order reads, and its entry as written.
struct SweepEntry {
  std::uint64_t global_index = 0;
  double quality_score = 0.0;  // NaN for null
  qjson::Value entry;          // {"globalIndex", "metrics", "params", "qualityScore"}
};

// An answer taken apart: what it shares with the other pieces of its sweep
// and what is its own.
struct SweepAnswer {
  std::string id;
  // The members every piece of one sweep has alike: the inputs
  // (sweep_input_members), benchmarkReturnPct, windowTimes and the contract
  // check's findings, each one present.
  qjson::Object shared;
  std::optional<std::uint64_t> top;
  std::vector<SweepRange> ranges;  // ascending, apart, none empty
  std::uint64_t candidates_evaluated = 0;
  std::optional<std::uint64_t> best_global_index;
  std::vector<SweepEntry> candidates;  // in the answer's order
};

struct VerifiedSweepAnswer {
  std::vector<std::string> checks;  // the names of the checks that ran, in order
  SweepAnswer answer;
};

// The first three checks alone (sweep-envelope, sweep-fingerprint, sweep-id),
// for a reader that takes the rest of the answer as it is (a picture); reads
// the document in place.
[[nodiscard]] tl::expected<void, CheckFailure> verify_sweep_answer_seal(
    const qjson::Value& document);

// Takes the document, whose candidate entries move into the answer.
[[nodiscard]] tl::expected<VerifiedSweepAnswer, CheckFailure> verify_sweep_answer(
    qjson::Value document);

}  // namespace tilvar
