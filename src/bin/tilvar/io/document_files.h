// The documents of a round read from their files: the worker's responses,
// the slice documents and everything a verdict is computed from. Each file is
// read whole (within the tool's bound) and handed to the checks of
// tilvar_core, which never open a file themselves.
//
//   auto slices = read_round_slices({"slice-0.json", "slice-1.json", "slice-2.json"});
//   auto responses = read_responses({"response-0.json", ...});
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/documents/slice_answer.h"
#include "tilvar_core/evaluation/round_verdict.h"

namespace tilvar {

// The responses in the files at `paths`, labelled by the path. A file named
// twice (by any of its names) is refused before any is read; then each file
// is read, verified as `tilvar verify` does and reduced to its receipt before
// the next is read, so the cost is that of the largest file, not of all.
[[nodiscard]] tl::expected<std::vector<NamedResponse>, std::string> read_responses(
    const std::vector<std::string>& paths);

// check_round_slice of each file; one file named twice, a file that does not
// read and two files of one slice are refused.
[[nodiscard]] tl::expected<std::vector<RoundSlice>, std::string> read_round_slices(
    const std::vector<std::string>& paths);

// The files a verdict is computed from.
struct VerdictFiles {
  std::string dataset_path;
  std::string workload_path;
  std::vector<std::string> slice_paths;
  std::vector<std::string> response_paths;
};

// Reads the files, the slice documents first, then the responses, the
// workload and the dataset.
[[nodiscard]] tl::expected<VerdictInputs, std::string> read_verdict_inputs(
    const VerdictFiles& files);

// read_verdict_inputs, then the verdict.
[[nodiscard]] tl::expected<qjson::Value, std::string> round_verdict_from_files(
    const VerdictFiles& files);

}  // namespace tilvar
