// `tilvar sweep merge`: the answer files read one at a time and verified
// (sweep_answer_view.h), one file named twice refused before any is read;
// with the sweep's inputs, a sample of each piece's candidates evaluated again;
// then the pieces merged (sweep_merge.h).
//
//   auto merged = sweep_merge_from_files(arguments);  // {"range":[0,1000000],...}
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "cli.h"
#include "qjson/value.h"

namespace tilvar_cli {

// The candidates of each piece evaluated again when the inputs are given and
// --recompute is not.
inline constexpr std::size_t kDefaultRecomputedPerPiece = 16;

[[nodiscard]] tl::expected<qjson::Value, std::string> sweep_merge_from_files(
    const SweepMergeArguments& arguments);

}  // namespace tilvar_cli
