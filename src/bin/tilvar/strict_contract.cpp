#include "strict_contract.h"

#include <vector>

#include "contract_limits.h"
#include "external_series_input.h"
#include "input_members.h"
#include "streams.h"

namespace tilvar_cli {

namespace tce = tilvarscript_cuda_engine;
using qjson::Value;

namespace {

// The document's parameter set, when it holds a well-formed one (a malformed
// one is the command's to refuse).
std::optional<tce::ParamSet> params_of(const Value& input) {
  const Value* given = input.find("params");
  if (given == nullptr || !given->is_array()) return std::nullopt;
  tce::ParamSet set;
  for (const Value& pair : given->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !pair.as_array()[1].is_number()) {
      return std::nullopt;
    }
    set.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].number_as_f64());
  }
  return set;
}

}  // namespace

tl::expected<std::pair<Value, bool>, std::string> take_lenient(Value input) {
  if (!input.is_object()) return std::pair{std::move(input), false};
  qjson::Object& members = input.as_object();
  const auto found = members.find("lenient");
  if (found == members.end()) return std::pair{std::move(input), false};
  if (!found->second.is_bool()) return failure(quoted("lenient") + " must be true or false");
  const bool lenient = found->second.as_bool();
  members.erase(found);
  return std::pair{std::move(input), lenient};
}

std::optional<ContractCheck> check_input_contract(const Value& input, ContractUse use) {
  if (!input.is_object()) return std::nullopt;
  const Value* contract = input.find("contract");
  if (contract == nullptr || !contract->is_string()) return std::nullopt;
  if (!parse_bounded_contract(contract->as_string())) return std::nullopt;
  const std::optional<tce::ParamSet> params = params_of(input);
  std::optional<tce::ExternalSeriesContext> external;
  if (const Value* bars = input.find("bars"); bars != nullptr && bars->is_array()) {
    if (input.find("external") != nullptr) {
      auto context = external_member(input, bars->as_array().size());
      if (context && *context) external = std::move(**context);
    }
  }
  ContractCheckRequest request;
  request.text = contract->as_string();
  request.use = use;
  request.params = params ? &*params : nullptr;
  request.external = external ? &*external : nullptr;
  return check_contract(request);
}

std::string refusal_document_text(const ContractCheck& check, std::string_view file) {
  const Diagnostic* first = check.first_error();
  const std::string message = first != nullptr ? diagnostic_line(file, *first) : "";
  return document_line(qjson::Object{{"diagnostics", diagnostics_to_json(check.diagnostics)},
                                     {"error", qjson::Object{{"message", message}}},
                                     {"ok", false}});
}

Value with_diagnostics(Value answer, const ContractCheck& check) {
  if (!answer.is_object() || check.diagnostics.empty()) return answer;
  if (check.has_error()) {
    answer.as_object().emplace("diagnostics", diagnostics_to_json(check.diagnostics));
    return answer;
  }
  answer.as_object().emplace("warnings", diagnostics_to_json(check.diagnostics));
  return answer;
}

}  // namespace tilvar_cli
