// The contract reader over any text, for each use: one answer and no crash;
// diagnostics ordered by line and column and inside the text; a parse failure is
// an error; and a contract with no error never holds an atom that matches no
// form (the reader never lets an always-false atom pass unreported).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"
#include "tilvar_core/contracts/contract_check.h"
#include "tilvarscript_cuda_engine/parser.h"

namespace {

namespace engine = tilvarscript_cuda_engine;
using tilvar::ContractUse;

constexpr std::size_t kMaxContractBytes = 4096;

const std::vector<engine::Bar>& bars() {
  static const std::vector<engine::Bar> list = tilvar_fuzz::generated_bars(24);
  return list;
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size(); ++lines) {
    const std::size_t end = text.find('\n', start);
    start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxContractBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool parses = engine::parse_tilvarscript_plan(text).has_value();
  const std::size_t lines = line_count(text);
  const engine::ParamSet none;
  for (ContractUse use : {ContractUse::Check, ContractUse::Sweep, ContractUse::Backtest}) {
    tilvar::ContractCheckRequest request;
    request.text = text;
    request.use = use;
    request.params = use == ContractUse::Backtest ? &none : nullptr;
    if (use == ContractUse::Check) request.bars = std::span<const engine::Bar>(bars());
    const tilvar::ContractCheck check = tilvar::check_contract(request);
    if (!parses && !check.has_error()) __builtin_trap();
    for (std::size_t k = 0; k < check.diagnostics.size(); ++k) {
      const tilvar::Diagnostic& d = check.diagnostics[k];
      if (d.line == 0 || d.line > lines + 1 || d.column == 0 || d.message.empty()) {
        __builtin_trap();
      }
      if (k > 0) {
        const tilvar::Diagnostic& before = check.diagnostics[k - 1];
        if (before.line > d.line || (before.line == d.line && before.column > d.column)) {
          __builtin_trap();
        }
      }
    }
    if (!check.has_error()) {
      for (const qjson::Value& atom : check.atoms.as_array()) {
        if (atom.find("form")->is_null()) __builtin_trap();
      }
    }
    (void)tilvar::compiler_lines("contract", text, check.diagnostics);
  }
  return 0;
}
