#include "tilvar_core/slice/pipeline.h"

#include "qjson/reader.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/slice/dataset.h"
#include "tilvar_core/slice/slice_checks.h"
#include "tilvar_core/slice/slice_input.h"
#include "tilvar_core/slice/workload_checks.h"

namespace tilvar {

namespace {

constexpr std::string_view kJsonInvalid = "slice JSON is invalid: ";

}  // namespace

tl::expected<std::string, std::string> evaluate_slice_input(std::string_view bytes) {
  auto text = check_input_bytes(bytes);
  if (!text) return tl::unexpected(std::move(text.error()));

  auto document = qjson::read(*text);
  if (!document) return tl::unexpected(std::string(kJsonInvalid) + document.error());

  auto slice = validate_slice(*document);
  if (!slice) return tl::unexpected(std::move(slice.error()));
  const qjson::Value& workload = *slice->workload;
  auto workload_checked = validate_workload(workload);
  if (!workload_checked) return tl::unexpected(std::move(workload_checked.error()));
  auto contract_text = qjson::string_at(workload, "/executionContract/body");
  if (!contract_text) return tl::unexpected(std::move(contract_text.error()));

  auto dataset = load_embedded_dataset();
  if (!dataset) return tl::unexpected(std::move(dataset.error()));

  auto evaluation =
      evaluate_slice(*contract_text, workload, *slice, std::move(dataset->training_bars));
  if (!evaluation) return tl::unexpected(std::move(evaluation.error()));

  return build_response(*slice, dataset->training_fingerprint, *evaluation);
}

}  // namespace tilvar
