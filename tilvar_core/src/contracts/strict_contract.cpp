#include "tilvar_core/contracts/strict_contract.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "qjson/canonical_json.h"
#include "tilvar_core/contracts/contract_limits.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/requests/external_series_input.h"
#include "tilvar_core/requests/input_members.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar {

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

std::string number_text(double v) {
  std::string t = qjson::canonical_json::write(Value::from_f64(v));
  if (t.ends_with(".0")) t.resize(t.size() - 2);
  return t;
}

// "fast, slow, rsiThreshold (declared as rsi_threshold)".
std::string declared_list(const tce::TilvarScriptPlan& plan) {
  std::string list;
  for (const tce::ParamSpec& spec : plan.params) {
    const auto canonical = tce::canonical_sweep_param_name(spec.name);
    if (!canonical) continue;
    if (!list.empty()) list += ", ";
    list += std::string(*canonical);
    if (*canonical != spec.name) list += " (declared as " + spec.name + ")";
  }
  return list.empty() ? "none" : list;
}

Diagnostic param_warning(std::string code, std::string message) {
  Diagnostic d;
  d.severity = Severity::Warning;
  d.code = std::move(code);
  d.message = std::move(message);
  return d;
}

}  // namespace

tl::expected<std::vector<Diagnostic>, std::string> normalise_params(Value& input) {
  std::vector<Diagnostic> warnings;
  if (!input.is_object()) return warnings;
  const Value* contract = input.find("contract");
  if (contract == nullptr || !contract->is_string() || !params_of(input)) return warnings;
  // A contract past the tool's limits is refused by the command itself.
  if (!check_contract_text(contract->as_string())) return warnings;
  auto plan = tce::parse_tilvarscript_plan(contract->as_string());
  if (!plan) return warnings;
  const std::vector<tce::ParamSpec> declared = tce::select_sweep_params(*plan);
  // Where each canonical name is first declared, for the warnings' place.
  std::vector<std::pair<std::string_view, const tce::ContractLine*>> places;
  const tce::ContractReading reading = tce::read_contract(contract->as_string());
  for (const tce::ContractLine& line : reading.lines) {
    if (line.use != tce::ContractLineUse::Param) continue;
    auto spec = tce::parse_param_spec(line.text);
    if (!spec || !*spec) continue;
    if (auto canonical = tce::canonical_sweep_param_name((*spec)->name)) {
      places.emplace_back(*canonical, &line);
    }
  }
  const auto at_declaration = [&](Diagnostic d, std::string_view canonical) {
    for (const auto& [name, line] : places) {
      if (name == canonical) {
        d.line = line->number;
        d.column = line->column;
        break;
      }
    }
    return d;
  };
  for (Value& pair : input.as_object().find("params")->second.as_array()) {
    qjson::Array& entry = pair.as_array();
    const std::string given(entry[0].as_string());
    const double value = entry[1].number_as_f64();
    // Outside the vocabulary but read by the plan rewrite, for any caller.
    const std::string lowered = tce::text::ascii_lower(given);
    if (lowered == "atr_stop" || lowered == "atr_take") continue;
    const auto canonical = tce::canonical_sweep_param_name(given);
    if (!canonical) {
      return failure(
          "parameter `" + given +
          "` is no sweep parameter name; the contract's parameters are: " + declared_list(*plan));
    }
    entry[0] = Value(std::string(*canonical));
    const tce::ParamSpec* spec = nullptr;
    for (const tce::ParamSpec& d : declared) {
      if (d.name == *canonical) spec = &d;
    }
    const std::string shown = "`" + given + "=" + number_text(value) + "`";
    if (spec == nullptr) {
      warnings.push_back(param_warning(
          "undeclared-param", shown + ": the contract does not declare " + std::string(*canonical) +
                                  "; the value is applied as given"));
      continue;
    }
    const double lo = std::min(spec->min, spec->max);
    const double hi = std::max(spec->min, spec->max);
    if (value < lo || value > hi) {
      warnings.push_back(at_declaration(
          param_warning("value-outside-bounds",
                        shown + " lies outside the declared min=" + number_text(spec->min) +
                            " max=" + number_text(spec->max) + "; it is used as given"),
          *canonical));
    }
    if (spec->is_integer && value != std::round(value)) {
      const double used = std::max(0.0, std::round(value));
      warnings.push_back(
          at_declaration(param_warning("value-rounded", shown + ": " + std::string(*canonical) +
                                                            " is an integer parameter, so " +
                                                            number_text(used) + " is used"),
                         *canonical));
    }
  }
  return warnings;
}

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
  // Series given but unreadable are the command's to refuse, with their fault.
  request.evaluated = input.find("bars") != nullptr && input.find("external") == nullptr;
  return check_contract(request);
}

std::optional<ContractCheck> check_author_contract(const Value& input, ContractUse use,
                                                   const std::vector<Diagnostic>& param_warnings) {
  std::optional<ContractCheck> check = check_input_contract(input, use);
  if (!check) return check;
  check->diagnostics.insert(check->diagnostics.begin(), param_warnings.begin(),
                            param_warnings.end());
  std::stable_sort(check->diagnostics.begin(), check->diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) {
                     return a.line != b.line ? a.line < b.line : a.column < b.column;
                   });
  return check;
}

std::string reworded_failure(std::string message, const Value& input, bool file_form) {
  constexpr std::string_view kMaterialised =
      "TilvarScript parse error: candidate universe materialized ";
  constexpr std::string_view kNoParameter =
      "TilvarScript parse error: candidate range requires at least one sweep parameter";
  const bool materialised = message.starts_with(kMaterialised);
  if (!materialised && message != kNoParameter) return message;
  const Value* contract = input.find("contract");
  if (contract == nullptr || !contract->is_string() ||
      !check_contract_text(contract->as_string())) {
    return message;
  }
  auto plan = tce::parse_tilvarscript_plan(contract->as_string());
  if (!plan) return message;
  if (materialised) {
    const std::string held = message.substr(
        kMaterialised.size(), message.find(' ', kMaterialised.size()) - kMaterialised.size());
    std::string grids;
    std::vector<std::string> names;
    for (const tce::ParamSpec& spec : tce::select_sweep_params(*plan)) {
      names.push_back(spec.name);
      const tce::u128 size = tce::param_values(spec).size();
      const std::string count =
          size > tce::u128(UINT64_MAX) ? "2^64 or more" : std::to_string(std::uint64_t(size));
      grids += (grids.empty() ? "" : " x ") + spec.name + " " + count;
    }
    const std::string option = file_form ? "--universe " : "\"universeSize\": ";
    const auto has = [&](std::string_view name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::string rules;
    if (has("fast") && has("slow")) rules += ", less the sets where slow does not round above fast";
    if (has("macdFast") && has("macdSlow")) {
      rules += ", less the sets where macdSlow does not round above macdFast";
    }
    return "the contract's grid holds " + held + " valid sets (" + grids + rules + "): use " +
           option + held + " or less";
  }
  ContractCheckRequest request;
  request.text = contract->as_string();
  request.use = ContractUse::Sweep;
  for (const Diagnostic& d : check_contract(request).diagnostics) {
    if (d.code == "no-sweep-parameter") return d.message;
  }
  return message;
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

}  // namespace tilvar
