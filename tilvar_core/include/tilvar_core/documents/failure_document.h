// The failure side of the worker's envelopes: the effects object that every
// document of the worker carries and demands of its inputs, and the fail-closed
// error document that `main` prints on standard error when `run` returns a
// failure message.
//
//   std::string line = failure_document_text("slice input is empty or exceeds its bound");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qjson/value.h"

namespace tilvar {

inline constexpr std::string_view kResponseSchema = "quenrith.tilvar_grid_slice_cli_response.v1";
inline constexpr std::string_view kFailureCode = "tilvar_grid_slice_failed_closed";
inline constexpr std::size_t kMaxMessageCharacters = 500;

// {"createsRun":false,"externalActions":false,"opensHoldout":false,"publishes":false,
// "writesLedger":false}: the worker creates no run, acts on nothing outside, opens no
// holdout, publishes nothing and writes no ledger.
qjson::Value zero_effects();

// The first `limit` characters (Unicode scalar values) of UTF-8 text, never
// splitting a character. A byte that starts no well-formed sequence counts as one
// character and is replaced by U+FFFD, so the result is always valid UTF-8.
std::string cut_to_characters(std::string_view text, std::size_t limit);

// The compact canonical text of the fail-closed error document for `message`
// (cut to its first 500 characters), without the final line feed.
std::string failure_document_text(std::string_view message);

}  // namespace tilvar
