// Every response of a round checked against the slice it answers. A receipt's
// fingerprint is a hash of its own body, not a signature: whoever can write a
// response can reseal it. So nothing a response says is taken from the response
// itself. Each slice document is read with the tool's strict reader and
// accepted only as the worker accepts it (one of the slices of the round pinned
// into the binaries); a response must then carry that slice's pinned identities
// and the very receipt body that the worker's own pipeline gives for it,
// evaluated again here, candidate by candidate.
//
//   auto slice = check_round_slice("slice-0.json", text);
//   auto expected = recompute_slice(slices->front());
//   auto passed = check_slice_answer(view, slices->front(), **expected);
//   // "check slice-recomputation failed: slice 0 (slice-0.json), candidate 12: qualityScore ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/receipt_view.h"
#include "tilvar_core/rules/pinned_identities.h"

namespace tilvar {

// The checks, in the order they run: the slice document is the worker's, the
// response names that slice's pinned identities, and its receipt is the one
// evaluating the slice again gives.
inline constexpr const char* kCheckSliceDocument = "slice-document";
inline constexpr const char* kCheckSliceIdentity = "slice-identity";
inline constexpr const char* kCheckSliceRecomputation = "slice-recomputation";

// The receipt the worker's pipeline gives for a slice, and its fingerprint.
struct SliceRecomputation {
  qjson::Value receipt;
  std::string fingerprint;
};

// One slice document of the pinned round, as the worker accepted it.
struct RoundSlice {
  std::string label;  // its file
  std::string text;   // its bytes, exactly what a worker reads on stdin
  const tilvar::pinned::PinnedSlice* pinned = nullptr;  // the row of its index
  // Filled by recompute_slice the first time it is asked.
  std::optional<SliceRecomputation> recomputation{};

  std::uint64_t index() const { return pinned->slice_index; }
  // "slice <n> (<label>)", how the messages name it.
  std::string name() const;
};

// The slice document `text`, read strictly (a key given twice is refused) and
// checked by the worker's own slice and workload checks. Failures read
// "<label>: check slice-document failed: ...".
[[nodiscard]] tl::expected<RoundSlice, std::string> check_round_slice(std::string label,
                                                                      std::string text);

// The slice of `index` among `slices`; nullptr when none is.
const RoundSlice* slice_of_index(const std::vector<RoundSlice>& slices, std::uint64_t index);
RoundSlice* slice_of_index(std::vector<RoundSlice>& slices, std::uint64_t index);

// The slice evaluated again with the worker's pipeline (a few milliseconds),
// once: a later call returns the first one's result.
[[nodiscard]] tl::expected<const SliceRecomputation*, std::string> recompute_slice(
    RoundSlice& slice);

// Checks the receipt of a response that verified on its own (`view`) against
// the slice it must answer: slice-identity (every identity and the candidate
// range are the pinned ones of that slice), then slice-recomputation (the
// receipt is `expected`, byte for byte; a difference is named by candidate and
// member). The details name the slice.
[[nodiscard]] tl::expected<void, CheckFailure> check_slice_answer(
    const ReceiptView& view, const RoundSlice& slice, const SliceRecomputation& expected);

// The first of those checks alone, which needs no evaluation.
[[nodiscard]] tl::expected<void, CheckFailure> check_slice_identity(const ReceiptView& view,
                                                                    const RoundSlice& slice);

}  // namespace tilvar
