// The answer of `tilvar sweep`, written in one place from typed values: the
// member names, the listing form (each candidate's global index and set) and
// the evaluated form (each candidate also with its metric summary and quality
// score, and the answer with the benchmark, the best and the count). Nothing in
// the tool reads an answer back, so there is no view of it; the walk-forward
// document writes its chosen candidates under the same names.
//
//   return evaluated_sweep_answer(*evaluation);
//   // {"benchmarkReturnPct":...,"bestGlobalIndex":64,"candidates":[...],...}
#pragma once

#include <span>

#include "qjson/value.h"
#include "tilvar_core/documents/sweep_answer_keys.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvar {

// {"globalIndex", "metrics" (the six-member summary), "params", "qualityScore"}.
qjson::Value outcome_to_json(const CandidateOutcome& outcome);

// {"globalIndex", "params"}: a listed candidate's entry.
qjson::Value listed_candidate_to_json(const tilvarscript_cuda_engine::Candidate& candidate);

// {"candidates": [{"globalIndex", "params"}...], "ok": true}, in list order.
qjson::Value listed_sweep_answer(std::span<const tilvarscript_cuda_engine::Candidate> candidates);

// {"benchmarkReturnPct", "bestGlobalIndex" (null for an empty list),
// "candidates" (outcome_to_json of each listed outcome, in its order),
// "candidatesEvaluated", "ok": true}.
qjson::Value evaluated_sweep_answer(const UniverseEvaluation& evaluation);

}  // namespace tilvar
