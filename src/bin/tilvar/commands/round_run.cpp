#include "commands/round_run.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "cli/answer.h"
#include "cli/options.h"
#include "io/atomic_file.h"
#include "io/document_files.h"
#include "io/process_runner.h"
#include "io/streams.h"
#include "qjson/reader.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/documents/slice_answer.h"

namespace tilvar {

namespace {

constexpr std::string_view kWorkerName = "quenrith-tilvar-grid-slice-v1";
// Where the build tree puts the worker, seen from the tool's folder.
constexpr std::string_view kWorkerInBuildTree =
    "../quenrith-tilvar-grid-slice-v1/quenrith-tilvar-grid-slice-v1";
constexpr std::string_view kRoundResultFile = "round-result.json";
// How much of each finished worker's output the run keeps.
constexpr std::size_t kRetainedWorkerOutput = std::size_t{64} << 10;

// The worker's own failure message when its stderr holds its error document.
std::string worker_failure(const ProcessOutcome& outcome) {
  if (!outcome.failure.empty()) return outcome.failure;
  auto document = qjson::read(outcome.err);
  if (document) {
    if (const qjson::Value* message = qjson::value_at(*document, "/error/message");
        message != nullptr && message->is_string()) {
      return std::string(message->as_string());
    }
  }
  std::string text = outcome.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? outcome.describe_end() : outcome.describe_end() + ": " + text;
}

// A response is good when it is one document that verifies on its own and is
// the answer to `slice`: its pinned identities and the receipt that evaluating
// the slice again gives.
tl::expected<qjson::Value, std::string> check_response(const std::string& text, RoundSlice& slice) {
  auto document = qjson::read(text);
  if (!document)
    return tl::unexpected("the response is not one JSON document: " + document.error());
  auto verified = verify_response(*document, std::nullopt);
  if (!verified) {
    return tl::unexpected("the response does not verify: " + verified.error().text());
  }
  const ReceiptView& view = verified->view;
  if (!view.slice_index || !view.slice_id) {
    return tl::unexpected(std::string("the response names no slice"));
  }
  if (*view.slice_index != slice.index()) {
    return tl::unexpected("the worker answered for slice " + std::to_string(*view.slice_index) +
                          " (" + std::string(*view.slice_id) + ") instead of slice " +
                          std::to_string(slice.index()) + " (" +
                          std::string(slice.pinned->slice_id) + ")");
  }
  auto expected = recompute_slice(slice);
  if (!expected) return tl::unexpected(std::move(expected.error()));
  if (auto answers = check_slice_answer(view, slice, **expected); !answers) {
    return tl::unexpected("the response is not the slice's answer: " + answers.error().text());
  }
  return document;
}

struct SliceRun {
  RoundSlice* slice = nullptr;
  std::size_t attempts = 0;
  std::optional<std::string> failure;
  std::optional<qjson::Value> response;  // the good one
  std::string label;
  const std::string& path() const { return slice->label; }
};

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return buffer;
}

void progress_line(const RoundRunOptions& options, const std::string& text) {
  if (options.progress) (void)write_all(STDERR_FILENO, text + "\n");
}

}  // namespace

std::string default_worker_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(kWorkerName);
  // Installed, the two executables share one bin/ folder; in the build tree
  // each has its own folder.
  const std::filesystem::path beside = self.parent_path() / kWorkerName;
  if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  return (self.parent_path() / kWorkerInBuildTree).lexically_normal().string();
}

std::string response_file_name(std::uint64_t slice_index) {
  return "response-" + std::to_string(slice_index) + ".json";
}

tl::expected<qjson::Value, std::string> run_round(const RoundRunOptions& options,
                                                  const std::vector<std::string>& slice_paths) {
  if (options.out_dir) {
    std::error_code error;
    std::filesystem::create_directories(*options.out_dir, error);
    if (error) return tl::unexpected(*options.out_dir + ": cannot create: " + error.message());
  }
  const auto out_path = [&](std::uint64_t index) {
    return (std::filesystem::path(*options.out_dir) / response_file_name(index)).string();
  };

  // Every slice document is read and checked before any worker runs: a slice
  // that does not read is an error, never a skipped check.
  auto round_slices = read_round_slices(slice_paths);
  if (!round_slices) return tl::unexpected(std::move(round_slices.error()));

  std::vector<SliceRun> slices(round_slices->size());
  std::vector<ProcessRequest> requests;
  std::vector<std::size_t> request_slice;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    SliceRun& slice = slices[i];
    slice.slice = &(*round_slices)[i];
    if (options.resume && options.out_dir) {
      const std::string kept = out_path(slice.slice->index());
      if (auto text = read_file_text(kept, FileOrigin::Found)) {
        if (auto response = check_response(*text, *slice.slice)) {
          slice.response = std::move(*response);
          slice.label = kept;
          progress_line(options, slice.path() + ": kept " + kept);
          continue;
        }
      }
    }
    // The worker reads the very bytes that were checked, whatever the file
    // holds by the time it starts.
    requests.push_back(ProcessRequest{.program = options.worker,
                                      .arguments = {},
                                      .stdin_file = std::nullopt,
                                      .stdin_bytes = slice.slice->text,
                                      .environment = {}});
    request_slice.push_back(i);
  }

  const auto finished = [&](std::size_t request, const ProcessOutcome& outcome) -> bool {
    SliceRun& slice = slices[request_slice[request]];
    ++slice.attempts;
    bool retry_may_help = true;
    std::optional<std::string> failure;
    std::optional<qjson::Value> response;
    if (!outcome.exited_with(0)) {
      failure = "the worker failed: " + worker_failure(outcome);
      // A worker that cannot be started stays so.
      retry_may_help = outcome.started;
    } else if (outcome.out.empty()) {
      failure = std::string("the worker exited 0 with nothing on stdout");
    } else if (!outcome.err.empty()) {
      std::string said = outcome.err.substr(0, 200);
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      failure = "the worker exited 0 but wrote to stderr: " + said;
    } else if (auto checked = check_response(outcome.out, *slice.slice); !checked) {
      failure = std::move(checked.error());
    } else {
      response = std::move(*checked);
    }

    if (response) {
      std::string label = "the response to " + slice.path();
      if (options.out_dir) {
        label = out_path(slice.slice->index());
        if (auto stored = write_file_atomically(label, outcome.out, slice_paths); !stored) {
          failure = std::move(stored.error());
          retry_may_help = false;
          response.reset();
        }
      }
      if (response) {
        slice.response = std::move(response);
        slice.label = std::move(label);
        slice.failure.reset();
      }
    }

    const bool again = failure && retry_may_help && slice.attempts <= options.retries;
    if (failure) {
      slice.failure = std::move(failure);
      if (slice.attempts > 1) *slice.failure += " (" + std::to_string(slice.attempts) + " runs)";
    }
    progress_line(options, slice.path() + ": " + seconds_text(outcome.seconds) + " s, " +
                               (slice.failure ? (again ? "failed, running again: " : "failed: ") +
                                                    *slice.failure
                                              : std::string("ok")));
    return again;
  };

  ProcessLimits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  // What a finished worker printed has been used by then: a response kept is
  // parsed and written, a failure worded from the start of its output.
  limits.retained_output = kRetainedWorkerOutput;
  // A worker's daemons go with it.
  limits.adopt_descendants = true;
  const std::size_t parallel = options.jobs == 0 ? requests.size() : options.jobs;
  if (!requests.empty()) {
    auto outcomes = run_processes(requests, parallel, limits, finished);
    if (!outcomes) return tl::unexpected(std::move(outcomes.error()));
  }

  std::string failures;
  std::size_t failed = 0;
  std::vector<NamedResponse> responses;
  for (SliceRun& slice : slices) {
    if (slice.failure) {
      failures += (failed++ == 0 ? "" : "; ") + slice.path() + ": " + *slice.failure;
    } else if (slice.response) {
      responses.push_back(NamedResponse{slice.label, std::move(*slice.response), std::nullopt});
    }
  }
  if (failed > 0) {
    return tl::unexpected(std::to_string(failed) + " of " + std::to_string(slices.size()) +
                          " slices failed: " + failures);
  }
  auto result = merge_round(responses, *round_slices);
  if (!result) return result;
  if (options.out_dir) {
    const std::string path = (std::filesystem::path(*options.out_dir) / kRoundResultFile).string();
    if (auto stored = write_file_atomically(path, document_line(*result), slice_paths); !stored) {
      return tl::unexpected(std::move(stored.error()));
    }
  }
  return result;
}

namespace {

constexpr std::size_t kMaxJobs = 1024;
constexpr std::uint64_t kMaxTimeoutSeconds = 7 * 24 * 3600;
constexpr std::uint64_t kMaxRetries = 100;

}  // namespace

Finisher<RoundRunArguments> declare_round_run(CLI::App& app) {
  struct State {
    Slot jobs, out, worker, timeout, retries;
    bool resume = false;
    std::vector<std::string> slices;
  };
  auto s = std::make_shared<State>();
  value_option(app, "--jobs", s->jobs, "N", "at most N workers at a time (default: all at once)");
  value_option(app, "--out", s->out, "DIR", "write each response to DIR/response-<n>.json");
  value_option(app, "--worker", s->worker, "PATH", "the worker (default: the one built beside)");
  value_option(app, "--timeout", s->timeout, "SECONDS", "each worker's time limit (default 600)");
  value_option(app, "--retries", s->retries, "N",
               "further runs of a slice whose worker failed (default 1)");
  flag_option(app, "--resume", s->resume, "keep the verified responses already in --out DIR");
  operands(app, "SLICE_FILE", s->slices, "the slice documents, one worker each");
  return [s]() -> tl::expected<RoundRunArguments, std::string> {
    RoundRunArguments arguments;
    arguments.out = s->out.value();
    arguments.worker = s->worker.value();
    if (s->jobs.given()) {
      auto jobs = whole_in("--jobs", s->jobs.text, {.min = 1, .max = kMaxJobs});
      if (!jobs) return tl::unexpected(std::move(jobs.error()));
      arguments.jobs = static_cast<std::size_t>(*jobs);
    }
    if (s->timeout.given()) {
      auto timeout = whole_in("--timeout", s->timeout.text,
                              {.min = 1, .max = kMaxTimeoutSeconds, .unit = "seconds"});
      if (!timeout) return tl::unexpected(std::move(timeout.error()));
      arguments.timeout_seconds = *timeout;
    }
    if (s->retries.given()) {
      auto retries = whole_in("--retries", s->retries.text, {.max = kMaxRetries});
      if (!retries) return tl::unexpected(std::move(retries.error()));
      arguments.retries = static_cast<std::size_t>(*retries);
    }
    arguments.resume = s->resume;
    if (arguments.resume && !arguments.out) return complaint("--resume needs --out DIR");
    if (s->slices.empty()) return complaint("round run needs slice files");
    arguments.slices = s->slices;
    return arguments;
  };
}

int run_command(const RoundRunArguments& arguments) {
  RoundRunOptions options;
  options.worker = arguments.worker.value_or(default_worker_path());
  options.out_dir = arguments.out;
  options.jobs = arguments.jobs.value_or(0);
  if (arguments.timeout_seconds) options.timeout = std::chrono::seconds(*arguments.timeout_seconds);
  if (arguments.retries) options.retries = *arguments.retries;
  options.resume = arguments.resume;
  options.progress = ::isatty(STDERR_FILENO) == 1;
  return answer(run_round(options, arguments.slices));
}

}  // namespace tilvar
