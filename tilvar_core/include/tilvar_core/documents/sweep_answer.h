// The answer of `tilvar sweep`, written in one place from typed values: the
// member names, the listing form (each candidate's global index and set) and
// the evaluated form (each candidate also with its metric summary and quality
// score, and the answer with the benchmark, the best and the count). An
// evaluated answer also names what it was computed from (the contract's and
// the bars' fingerprints, the fee, the bar window, the external series, the
// universe, its range and --top) and is sealed as the other documents are:
// sweepFingerprintSha256 is the SHA-256 of its canonical text without that
// member and sweepId, and sweepId is "TGSW-" and the fingerprint's first 20
// digits in upper case. So answers of pieces of one sweep can be checked to
// belong together and merged (evaluation/sweep_merge.h); sweep_answer_view.h reads one
// back. A listing has no bars and no seal. The walk-forward document writes
// its chosen candidates under the same names.
//
//   Value answer = evaluated_sweep_answer(*evaluation, inputs, {0, 100}, top);
//   seal_sweep_answer(answer);  // {"benchmarkReturnPct":...,"sweepId":"TGSW-...",...}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/sweep_answer_keys.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvarscript_cuda_engine/model.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

// A half-open range [first, second) of global indices.
using SweepRange = std::pair<std::uint64_t, std::uint64_t>;

// {"globalIndex", "metrics" (the six-member summary), "params", "qualityScore"}.
qjson::Value outcome_to_json(const CandidateOutcome& outcome);

// {"globalIndex", "params"}: a listed candidate's entry.
qjson::Value listed_candidate_to_json(const tilvarscript_cuda_engine::Candidate& candidate);

// {"candidates": [{"globalIndex", "params"}...], "ok": true}, in list order.
qjson::Value listed_sweep_answer(std::span<const tilvarscript_cuda_engine::Candidate> candidates);

// What an evaluated sweep was computed from, as the answer's members
// contractSha256, barsFingerprintSha256, feeBps, from, to, externalSha256
// (with series only: the address of their JSON value) and universeSize.
struct SweepInputs {
  std::string_view contract;
  std::span<const tilvarscript_cuda_engine::Bar> bars;
  double fee_bps = 0.0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  const qjson::Value* external = nullptr;
  std::uint64_t universe_size = 0;
};
qjson::Object sweep_input_members(const SweepInputs& inputs);

// The parts of an evaluated answer, however they were come by (one sweep, or
// answers merged), written by one function so that both give the same bytes.
struct EvaluatedSweepParts {
  qjson::Object inputs;            // sweep_input_members, benchmarkReturnPct, windowTimes, warnings
  std::vector<SweepRange> ranges;  // ascending, apart; one for a sweep
  std::optional<std::uint64_t> top;
  std::uint64_t candidates_evaluated = 0;
  std::optional<std::uint64_t> best_global_index;
  qjson::Array candidates;
};
// The unsealed answer of those parts: the inputs' members, "bestGlobalIndex"
// (null for no candidate), "candidates", "candidatesEvaluated", "ok": true,
// "range", "schema" and "top".
qjson::Value evaluated_sweep_document(EvaluatedSweepParts parts);

// The unsealed answer of one sweep over `range` of the inputs' universe:
// benchmarkReturnPct and the candidates (outcome_to_json of each listed
// outcome, in its order) from the evaluation.
qjson::Value evaluated_sweep_answer(const UniverseEvaluation& evaluation, const SweepInputs& inputs,
                                    SweepRange range, std::optional<std::uint64_t> top);

// Whether `document` is an object of the evaluated answer's schema.
bool is_sweep_answer_document(const qjson::Value& document);

// Writes sweepFingerprintSha256 and sweepId for the rest of the answer,
// replacing any earlier seal; members added after an answer was sealed are
// then covered too. Leaves anything but an object of the answer's schema (a
// listing) as it is.
void seal_sweep_answer(qjson::Value& answer);

}  // namespace tilvar
