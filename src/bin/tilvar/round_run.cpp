/*
 * Runs a worker process for each slice document, with retries, and merges the good responses into
 * one round result. run_round first takes over responses kept from an earlier run, then hands the
 * remaining slices to run_processes; a callback checks each outcome, records it in its SliceRun
 * and says whether to run it again. A single slice left with a failure fails the round; otherwise
 * merge_round receives the responses. With an output directory, good responses are stored as they
 * arrive, which is what a later resume reads.
 */
#include "round_run.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "atomic_file.h"
#include "process_runner.h"
#include "qjson/reader.h"
#include "receipt_verify.h"
#include "round_merge.h"
#include "streams.h"

namespace tilvar_cli {

namespace {

constexpr std::string_view kWorkerName = "quenrith-tilvar-grid-slice-v1";
// Where the build tree puts the worker, seen from the tool's folder.
constexpr std::string_view kWorkerInBuildTree =
    "../quenrith-tilvar-grid-slice-v1/quenrith-tilvar-grid-slice-v1";
constexpr std::string_view kRoundResultFile = "round-result.json";

// The worker's own failure message when its stderr holds its error document.
std::string worker_failure(const ProcessOutcome& outcome) {
  // A failure recorded in the outcome itself wins over whatever stderr holds.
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

// Which slice a document is: its index and identifier, from a slice document
// or a response's receipt.
struct SliceIdentity {
  std::uint64_t index = 0;
  std::string id;
  // Compares index and identifier together, so a response with the right index but another sliceId
  // counts as an answer for another slice.
  bool operator==(const SliceIdentity&) const = default;
  std::string text() const { return "slice " + std::to_string(index) + " (" + id + ")"; }
};

// The prefix is put before each member's path: "" reads /sliceIndex from a slice document, and
// "/receipt" reads /receipt/sliceIndex from a response. An index of any other kind than unsigned,
// or an identifier that is not a string, gives nullopt.
std::optional<SliceIdentity> identity_at(const qjson::Value& document, const std::string& prefix) {
  const qjson::Value* index = qjson::value_at(document, prefix + "/sliceIndex");
  const qjson::Value* id = qjson::value_at(document, prefix + "/sliceId");
  if (index == nullptr || index->kind() != qjson::Kind::Unsigned || id == nullptr ||
      !id->is_string()) {
    return std::nullopt;
  }
  return SliceIdentity{index->as_unsigned(), std::string(id->as_string())};
}

// A response is good when it is one document that verifies and answers for
// the slice it was asked about.
tl::expected<qjson::Value, std::string> check_response(const std::string& text,
                                                       const std::optional<SliceIdentity>& slice) {
  auto document = qjson::read(text);
  if (!document)
    return tl::unexpected("the response is not one JSON document: " + document.error());
  if (auto passed = verify_response(*document, std::nullopt); !passed) {
    return tl::unexpected("the response does not verify: " + passed.error().text());
  }
  const std::optional<SliceIdentity> answered = identity_at(*document, "/receipt");
  if (!answered) return tl::unexpected(std::string("the response names no slice"));
  // When the slice document yielded no identity there is nothing to compare with, and a verified
  // response for whichever slice is accepted.
  if (slice && *answered != *slice) {
    return tl::unexpected("the worker answered for " + answered->text() + " instead of " +
                          slice->text());
  }
  return document;
}

// Two responses give the same answer when all but their diagnostics (the
// run's timings) are equal.
bool same_answer(const qjson::Value& a, const qjson::Value& b) {
  // Works on copies, because the diagnostics must stay in the responses being compared.
  qjson::Object left = a.as_object();
  qjson::Object right = b.as_object();
  left.erase("diagnostics");
  right.erase("diagnostics");
  return left == right;
}

// What is known of one slice from its path to a good response or a failure. attempts counts
// finished runs and stays 0 for a kept response. A failure may be set by one run and cleared by a
// later good one; the one that remains at the end decides.
struct SliceRun {
  std::string path;
  std::optional<SliceIdentity> identity;  // from the slice document, when it reads
  std::size_t attempts = 0;
  std::optional<std::string> failure;
  std::string text;  // the good response
  std::optional<qjson::Value> response;
  // The name the merge reports the response under: its file in the output directory, or a phrase
  // with the slice's path.
  std::string label;
};

std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", seconds);
  return buffer;
}

// An error from the write is dropped, so trouble with the progress output does not count as a
// failed slice.
void progress_line(const RoundRunOptions& options, const std::string& text) {
  if (options.progress) (void)write_all(STDERR_FILENO, text + "\n");
}

}  // namespace

// /proc/self/exe is the link Linux keeps to the running executable. If it cannot be read, the bare
// worker name is returned. The build tree path is returned without a test, so a worker missing
// from both places shows only when it is started.
std::string default_worker_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::string(kWorkerName);
  // Installed, the two executables share one bin/ folder; in the build tree
  // each has its own folder.
  const std::filesystem::path beside = self.parent_path() / kWorkerName;
  if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  // The normalising works on the text alone: for a tool in /b/tilvar the ".." takes away "tilvar",
  // and the path goes on from /b.
  return (self.parent_path() / kWorkerInBuildTree).lexically_normal().string();
}

// The name depends on the index alone, which lets a resume find the response an earlier run
// stored: slice 2 is in response-2.json.
std::string response_file_name(std::uint64_t slice_index) {
  return "response-" + std::to_string(slice_index) + ".json";
}

// When some slices fail, the responses already stored stay in the output directory, so a resume
// need run only the others.
tl::expected<qjson::Value, std::string> run_round(const RoundRunOptions& options,
                                                  const std::vector<std::string>& slice_paths) {
  if (options.out_dir) {
    std::error_code error;
    std::filesystem::create_directories(*options.out_dir, error);
    if (error) return tl::unexpected(*options.out_dir + ": cannot create: " + error.message());
  }
  // Dereferences out_dir, so it may be called only where out_dir has been tested.
  const auto out_path = [&](std::uint64_t index) {
    return (std::filesystem::path(*options.out_dir) / response_file_name(index)).string();
  };

  std::vector<SliceRun> slices(slice_paths.size());
  std::vector<ProcessRequest> requests;
  std::vector<std::size_t> request_slice;
  for (std::size_t i = 0; i < slice_paths.size(); ++i) {
    SliceRun& slice = slices[i];
    slice.path = slice_paths[i];
    // A document that cannot be read or names no slice is not refused here. It goes on without an
    // identity, cannot be resumed, and is left for the worker to judge.
    if (auto document = read_file_document(slice.path)) {
      slice.identity = identity_at(*document, "");
    }
    if (options.resume && options.out_dir && slice.identity) {
      const std::string kept = out_path(slice.identity->index);
      if (auto text = read_file_text(kept)) {
        // A kept file that is missing or does not pass the check falls through to a new run
        // instead of failing the slice.
        if (auto response = check_response(*text, slice.identity)) {
          slice.text = std::move(*text);
          slice.response = std::move(*response);
          slice.label = kept;
          progress_line(options, slice.path + ": kept " + kept);
          continue;
        }
      }
    }
    requests.push_back(ProcessRequest{.program = options.worker,
                                      .arguments = {},
                                      .stdin_file = slice.path,
                                      .stdin_bytes = {},
                                      .environment = {}});
    // Kept slices make no request, so positions in the two lists differ: if the first of three
    // slices is kept, request 0 belongs to slice 1. This list leads back from one to the other.
    request_slice.push_back(i);
  }

  // Responses already taken, by file name: a second good run of one slice must
  // give the same receipt.
  std::map<std::string, std::size_t> written;
  // Kept responses are entered as well, so that a run answering for the same slice is compared
  // with the kept one and does not write over its file.
  for (std::size_t i = 0; i < slices.size(); ++i) {
    if (slices[i].response) written.emplace(slices[i].label, i);
  }

  // Handles the end of one run; returning true asks for another run of the same request. It
  // changes slices and written without a lock, so the calls must come one at a time.
  const auto finished = [&](std::size_t request, const ProcessOutcome& outcome) -> bool {
    SliceRun& slice = slices[request_slice[request]];
    ++slice.attempts;
    bool retry_may_help = true;
    std::optional<std::string> failure;
    std::optional<qjson::Value> response;
    if (!outcome.exited_with(0)) {
      failure = "the worker failed: " + worker_failure(outcome);
      // A slice file or a worker that cannot be opened stays so.
      retry_may_help = outcome.started;
    } else if (outcome.out.empty()) {
      failure = std::string("the worker exited 0 with nothing on stdout");
    } else if (!outcome.err.empty()) {
      std::string said = outcome.err.substr(0, 200);
      while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
      failure = "the worker exited 0 but wrote to stderr: " + said;
    } else if (auto checked = check_response(outcome.out, slice.identity); !checked) {
      failure = std::move(checked.error());
    } else {
      response = std::move(*checked);
    }

    if (response) {
      const auto answered = identity_at(*response, "/receipt");
      // Without an output directory the label holds the slice's path, so the same slice given
      // under two paths is not compared here; the merge refuses it later as a duplicate index.
      std::string label = "the response to " + slice.path;
      if (options.out_dir) label = out_path(answered->index);
      // emplace leaves an existing entry alone, so when the label is taken the iterator leads to
      // the slice that answered first. Its response is still in place, since responses are moved
      // out only after the last run.
      auto [taken, fresh] = written.emplace(label, request_slice[request]);
      if (!fresh) {
        const SliceRun& other = slices[taken->second];
        if (!same_answer(*other.response, *response)) {
          failure = "two good runs of " + answered->text() + " gave different receipts (" +
                    other.path + " and this one)";
          // A further run could not tell which of the two answers is right.
          retry_may_help = false;
          response.reset();
        } else {
          label = "the response to " + slice.path + ", given again";  // the merge says so
        }
      } else if (options.out_dir) {
        if (auto stored = write_file_atomically(label, outcome.out, slice_paths); !stored) {
          failure = std::move(stored.error());
          retry_may_help = false;
          // The entry must go with the response. Left behind, it would lead a later run with the
          // same label to a slice whose response is empty, and the comparison above would
          // dereference it.
          written.erase(taken);
          response.reset();
        }
      }
      if (response) {
        slice.text = outcome.out;
        slice.response = std::move(response);
        slice.label = std::move(label);
        // Clears what an earlier attempt left; otherwise the final pass would count this slice as
        // failed despite its good response.
        slice.failure.reset();
      }
    }

    // attempts already includes this run, so retries is the number of extra runs. With retries at
    // 2, a failure in run 1 or 2 leads to another run, and run 3 is the last.
    const bool again = failure && retry_may_help && slice.attempts <= options.retries;
    if (failure) {
      slice.failure = std::move(failure);
      if (slice.attempts > 1) *slice.failure += " (" + std::to_string(slice.attempts) + " runs)";
    }
    progress_line(options, slice.path + ": " + seconds_text(outcome.seconds) + " s, " +
                               (slice.failure ? (again ? "failed, running again: " : "failed: ") +
                                                    *slice.failure
                                              : std::string("ok")));
    return again;
  };

  ProcessLimits limits;
  limits.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  // Zero jobs means all requests at once. When every slice was kept this is 0 too, but then no
  // process is run.
  const std::size_t parallel = options.jobs == 0 ? requests.size() : options.jobs;
  if (!requests.empty()) {
    auto outcomes = run_processes(requests, parallel, limits, finished);
    if (!outcomes) return tl::unexpected(std::move(outcomes.error()));
  }

  std::string failures;
  std::size_t failed = 0;
  std::vector<NamedResponse> responses;
  // Goes through the slices in the order the paths were given, whatever order the runs ended in,
  // so the failure text is stable.
  for (SliceRun& slice : slices) {
    if (slice.failure) {
      failures += (failed++ == 0 ? "" : "; ") + slice.path + ": " + *slice.failure;
    } else if (slice.response) {
      // check_response hands on no view, so none is given here and merge_round verifies the
      // document once more to build one.
      responses.push_back(NamedResponse{slice.label, std::move(*slice.response), std::nullopt});
    }
  }
  if (failed > 0) {
    return tl::unexpected(std::to_string(failed) + " of " + std::to_string(slices.size()) +
                          " slices failed: " + failures);
  }
  // The merge demands exactly the slices 0, 1 and 2, so a call with fewer paths fails here, after
  // its responses have been stored.
  auto result = merge_round(responses);
  if (!result) return result;
  if (options.out_dir) {
    const std::string path = (std::filesystem::path(*options.out_dir) / kRoundResultFile).string();
    // If the result cannot be stored the call fails even though the merge succeeded; the stored
    // responses remain for a resume.
    if (auto stored = write_file_atomically(path, document_line(*result), slice_paths); !stored) {
      return tl::unexpected(std::move(stored.error()));
    }
  }
  return result;
}

}  // namespace tilvar_cli
