// `tilvar round run`: the worker run on each slice document as its own process
// (the slice file is its standard input), at most a given number at a time,
// then the responses merged into the round result exactly as `tilvar round
// merge` does.
//
// Every slice document is read strictly and checked as the worker checks it
// before any worker starts, and the worker is given the bytes that were
// checked. A run survives its workers' faults: each worker has a time limit, a
// slice whose worker fails (or answers with anything but the response that
// evaluating that very slice again gives, slice_answer.h) runs again up to a
// given number of times, and every good
// response is written to the out folder the moment it arrives, atomically, so
// that the good slices of a failed or interrupted run are kept and a resumed
// run does not repeat them.
//
//   RoundRunOptions options{.worker = default_worker_path(), .jobs = 3, .out_dir = "out"};
//   auto result = run_round(options, {"fixtures/slice-0.json", ...});
//   // out/response-0.json ... and out/round-result.json
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "cli/command.h"
#include "qjson/value.h"

namespace tilvar {

struct RoundRunOptions {
  std::string worker;
  std::size_t jobs = 0;                // 0: all slices at once
  std::optional<std::string> out_dir;  // where response-<n>.json and round-result.json go
  std::chrono::seconds timeout = std::chrono::seconds(600);  // per worker
  std::size_t retries = 1;  // further runs of a slice whose worker failed
  bool resume = false;      // keep the responses already in out_dir that answer their slices
  bool progress = false;    // one line per finished slice on stderr
};

// The worker that came with this executable: the one in the same folder (as
// `cmake --install` puts them), else the build tree's
// <dir of /proc/self/exe>/../quenrith-tilvar-grid-slice-v1/quenrith-tilvar-grid-slice-v1.
std::string default_worker_path();

// "response-<n>.json", the name of slice n's response in the out folder.
std::string response_file_name(std::uint64_t slice_index);

// The round result. When slices fail, the good responses are still written and
// the one error lists every failed slice with its reason.
[[nodiscard]] tl::expected<qjson::Value, std::string> run_round(
    const RoundRunOptions& options, const std::vector<std::string>& slice_paths);

struct RoundRunArguments {
  std::optional<std::size_t> jobs{};
  std::optional<std::string> out{};
  std::optional<std::string> worker{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::size_t> retries{};
  bool resume = false;
  std::vector<std::string> slices{};
  friend bool operator==(const RoundRunArguments&, const RoundRunArguments&) = default;
};

Finisher<RoundRunArguments> declare_round_run(CLI::App& app);
int run_command(const RoundRunArguments& arguments);

}  // namespace tilvar
