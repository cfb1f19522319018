// `tilvar walk-forward`: the contract's universe re-optimised on rolling
// training windows, each window's choice traded on the bars that follow it, and
// the stitched out-of-sample result, as one fingerprinted document.
//
// Fold k trains on [A + kS, A + kS + N) and tests on [A + kS + N, A + kS + N + M);
// folds are taken while the test window ends at or before B. Training evaluates
// the whole universe over the training bars alone and keeps the worker's choice.
// The test is one run of the reference loop over the training and test bars
// together with the first entry at bar N of that list, so the training bars warm
// the indicators and no position opens before the test window.
//
//   auto document = walk_forward_command(input, {.threads = 8});
//   // {"folds":[...],"outOfSample":{...},"walkForwardId":"TGWF-...",...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <tl/expected.hpp>

#include "qjson/value.h"
#include "tilvar_core/documents/walk_forward_keys.h"
#include "tilvar_core/evaluation/run_hooks.h"

namespace tilvar {

struct WalkForwardOptions {
  std::size_t threads = 1;  // never changes the document
  RunHooks hooks;
  // What the machine can give; a run whose estimate exceeds it is refused
  // before any work.
  std::uint64_t memory_available = std::numeric_limits<std::uint64_t>::max();
};

// {"contract": text, "bars": [Bar...], "universeSize": U, "train": N, "test": M,
// "step": S, "from": A, "to": B, "feeBps": F, "external": {...}}, with step,
// from, to, feeBps and external optional -> the walk-forward document.
[[nodiscard]] tl::expected<qjson::Value, std::string> walk_forward_command(
    const qjson::Value& input, const WalkForwardOptions& options);

// Seals a walk-forward document again after members were added to it (the
// contract check's findings); any other document is left as it is.
void seal_walk_forward_document(qjson::Value& document);

}  // namespace tilvar
