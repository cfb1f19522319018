#include "io/document_files.h"

#include <iterator>
#include <utility>

#include "io/streams.h"
#include "tilvar_core/documents/receipt_keys.h"
#include "tilvar_core/documents/receipt_verify.h"

namespace tilvar {

namespace keys = tilvar::receipt_keys;

tl::expected<std::vector<NamedResponse>, std::string> read_responses(
    const std::vector<std::string>& paths) {
  if (auto distinct = check_distinct_files(paths); !distinct) {
    return tl::unexpected(std::move(distinct.error()));
  }
  std::vector<NamedResponse> responses;
  responses.reserve(paths.size());
  for (const std::string& path : paths) {
    auto document = read_file_document(path);
    if (!document) return tl::unexpected(std::move(document.error()));
    auto verified = verify_response(*document, std::nullopt);
    if (!verified) return tl::unexpected(path + ": " + verified.error().text());
    // The round needs the receipt of a verified response and its view; the
    // body's text and the diagnostics go before the next file is read. Erasing
    // other members leaves the receipt, and so the view's borrowings, in place.
    qjson::Object& members = document->as_object();
    for (auto member = members.begin(); member != members.end();) {
      member = member->first == keys::kReceipt ? std::next(member) : members.erase(member);
    }
    responses.push_back(NamedResponse{path, std::move(*document), std::move(verified->view)});
  }
  return responses;
}

tl::expected<std::vector<RoundSlice>, std::string> read_round_slices(
    const std::vector<std::string>& paths) {
  if (auto distinct = check_distinct_files(paths); !distinct) {
    return tl::unexpected(std::move(distinct.error()));
  }
  std::vector<RoundSlice> slices;
  slices.reserve(paths.size());
  for (const std::string& path : paths) {
    auto text = read_file_text(path);
    if (!text) return tl::unexpected(std::move(text.error()));
    auto slice = check_round_slice(path, std::move(*text));
    if (!slice) return tl::unexpected(std::move(slice.error()));
    if (const RoundSlice* earlier = slice_of_index(slices, slice->index())) {
      return tl::unexpected(check_failure(
          path, kCheckSliceDocument,
          "slice " + std::to_string(slice->index()) + " is also given by " + earlier->label));
    }
    slices.push_back(std::move(*slice));
  }
  return slices;
}

tl::expected<VerdictInputs, std::string> read_verdict_inputs(const VerdictFiles& files) {
  auto slices = read_round_slices(files.slice_paths);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  auto responses = read_responses(files.response_paths);
  if (!responses) return tl::unexpected(std::move(responses.error()));
  auto workload = read_file_document(files.workload_path);
  if (!workload) return tl::unexpected(std::move(workload.error()));
  auto dataset = read_file_text(files.dataset_path);
  if (!dataset) return tl::unexpected(std::move(dataset.error()));
  return VerdictInputs{.dataset_label = files.dataset_path,
                       .dataset_text = std::move(*dataset),
                       .workload = {files.workload_path, std::move(*workload)},
                       .slices = std::move(*slices),
                       .responses = std::move(*responses)};
}

tl::expected<qjson::Value, std::string> round_verdict_from_files(const VerdictFiles& files) {
  auto inputs = read_verdict_inputs(files);
  if (!inputs) return tl::unexpected(std::move(inputs.error()));
  return round_verdict(*inputs);
}

}  // namespace tilvar
