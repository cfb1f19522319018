#include "round_run.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "process_runner.h"
#include "qjson/reader.h"
#include "round_merge.h"
#include "streams.h"

namespace tilvar_cli {

namespace {

constexpr std::string_view kWorkerName = "quenrith-tilvar-grid-slice-v1";
// Where the build tree puts the worker, seen from the tool's folder.
constexpr std::string_view kWorkerInBuildTree =
    "../quenrith-tilvar-grid-slice-v1/quenrith-tilvar-grid-slice-v1";

// The worker's own failure message when its stderr holds its error document.
std::string worker_failure(const ProcessOutcome& outcome) {
  auto document = qjson::read(outcome.err);
  if (document) {
    if (const qjson::Value* message = qjson::value_at(*document, "/error/message");
        message != nullptr && message->is_string()) {
      return message->as_string();
    }
  }
  std::string text = outcome.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? outcome.describe_end() : outcome.describe_end() + ": " + text;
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

std::string response_file_name(const qjson::Value& response, const std::string& slice_path) {
  const qjson::Value* index = qjson::value_at(response, "/receipt/sliceIndex");
  if (index != nullptr && index->kind() == qjson::Kind::Unsigned) {
    return "response-" + std::to_string(index->as_unsigned()) + ".json";
  }
  return "response-" + std::filesystem::path(slice_path).stem().string() + ".json";
}

tl::expected<qjson::Value, std::string> run_round(const RoundRunOptions& options,
                                                  const std::vector<std::string>& slice_paths) {
  if (options.out_dir) {
    std::error_code error;
    std::filesystem::create_directories(*options.out_dir, error);
    if (error) return tl::unexpected(*options.out_dir + ": cannot create: " + error.message());
  }
  std::vector<ProcessRequest> requests;
  requests.reserve(slice_paths.size());
  for (const std::string& path : slice_paths) {
    requests.push_back(ProcessRequest{.program = options.worker,
                                      .arguments = {},
                                      .stdin_file = path,
                                      .stdin_bytes = {},
                                      .environment = {}});
  }
  auto outcomes = run_processes(requests, options.jobs == 0 ? requests.size() : options.jobs);
  if (!outcomes) return tl::unexpected(std::move(outcomes.error()));

  for (std::size_t i = 0; i < slice_paths.size(); ++i) {
    const ProcessOutcome& outcome = (*outcomes)[i];
    if (!outcome.exited_with(0)) {
      return tl::unexpected(slice_paths[i] + ": the worker failed: " + worker_failure(outcome));
    }
  }

  std::vector<NamedResponse> responses;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < slice_paths.size(); ++i) {
    const std::string& text = (*outcomes)[i].out;
    auto document = parse_document(text, "the response to " + slice_paths[i]);
    if (!document) return tl::unexpected(std::move(document.error()));
    std::string label = "the response to " + slice_paths[i];
    if (options.out_dir) {
      std::string name = response_file_name(*document, slice_paths[i]);
      // Two responses for one slice index keep both files; the merge then
      // reports the duplicate.
      if (!taken.insert(name).second) {
        name = "response-" + std::filesystem::path(slice_paths[i]).stem().string() + ".json";
        taken.insert(name);
      }
      label = (std::filesystem::path(*options.out_dir) / name).string();
      if (auto written = write_file(label, text); !written) {
        return tl::unexpected(std::move(written.error()));
      }
    }
    responses.push_back(NamedResponse{std::move(label), std::move(*document)});
  }
  return merge_round(responses);
}

}  // namespace tilvar_cli
