// `tilvar round run`: the worker run on each slice document as its own process
// (the slice file is its standard input), at most a given number at a time,
// each response kept (and written to a directory when one is given), then the
// responses merged into the round result exactly as `tilvar round merge` does.
//
//   RoundRunOptions options{.worker = default_worker_path(), .jobs = 3};
//   auto result = run_round(options, {"fixtures/slice-0.json", ...});
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"

namespace tilvar_cli {

struct RoundRunOptions {
  std::string worker;
  std::size_t jobs = 0;                // 0: all slices at once
  std::optional<std::string> out_dir;  // where response-<n>.json files go
};

// The worker that came with this executable: the one in the same folder (as
// `cmake --install` puts them), else the build tree's
// <dir of /proc/self/exe>/../quenrith-tilvar-grid-slice-v1/quenrith-tilvar-grid-slice-v1.
std::string default_worker_path();

// "response-<sliceIndex>.json" for a response that names its slice, else
// "response-<file stem>.json".
std::string response_file_name(const qjson::Value& response, const std::string& slice_path);

[[nodiscard]] tl::expected<qjson::Value, std::string> run_round(
    const RoundRunOptions& options, const std::vector<std::string>& slice_paths);

}  // namespace tilvar_cli
