// The execution receipt of a slice and the response document that carries it.
// The receipt body names everything the result depends on (round, slice,
// workload, dataset, training bars, engine), every evaluated candidate, the best
// one and its reconciled replay; it holds nothing that depends on time or on the
// machine. Its canonical text is hashed into the receipt's fingerprint and
// execution identifier, and travels verbatim in the response beside the receipt.
//
//   auto line = build_response(slice, dataset.training_fingerprint, *evaluation);
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/seal.h"
#include "tilvar_core/slice/slice_checks.h"

namespace tilvar {

// The compact canonical text of the response document, without the final line feed.
[[nodiscard]] tl::expected<std::string, std::string> build_response(
    const SliceAssignment& slice, std::string_view training_fingerprint,
    const SliceEvaluation& evaluation);

}  // namespace tilvar
