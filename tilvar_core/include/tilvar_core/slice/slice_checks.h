// The checks of the slice document on standard input: it must be, in canonical
// form, one of the three slices of the pinned round. The checks run in a fixed
// order (schema, round, effects, index, slice identity, candidate range, content
// address, workload) and stop at the first failure; the range handed on is the
// pinned row of the slice index, not what the document says.
//
//   auto slice = validate_slice(document);
//   if (slice) validate_workload(*slice->workload);
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_core/rules/pinned_identities.h"

namespace tilvar {

struct SliceAssignment {
  const pinned::PinnedSlice* slice = nullptr;  // the pinned row of the slice index
  const qjson::Value* workload = nullptr;      // inside the checked document
  std::uint64_t candidate_count() const { return slice->end_exclusive - slice->start_inclusive; }
};

// The assignment (borrowing from `document`), or the first failure message.
[[nodiscard]] tl::expected<SliceAssignment, std::string> validate_slice(
    const qjson::Value& document);

}  // namespace tilvar
