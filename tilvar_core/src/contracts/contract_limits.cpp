#include "tilvar_core/contracts/contract_limits.h"

#include <string_view>
#include <utility>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/parser.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;

namespace {

std::string over(std::string_view what, std::size_t figure, std::string_view unit,
                 std::size_t limit) {
  return std::string(what) + " " + std::to_string(figure) + " " + std::string(unit) +
         "; tilvar takes at most " + std::to_string(limit);
}

std::size_t deepest_nesting(std::string_view line) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  for (char c : line) {
    if (c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ')' && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

tl::expected<void, std::string> check_contract_text(std::string_view text) {
  std::size_t lines = text.empty() || text.back() == '\n' ? 0 : 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  if (lines > kMaxContractLines) {
    return tl::unexpected(over("the contract holds", lines, "lines", kMaxContractLines));
  }
  return {};
}

tl::expected<void, std::string> check_contract_limits(const tce::TilvarScriptPlan& plan) {
  std::vector<const std::string*> lines;
  for (const std::string& line : plan.entry_conditions) lines.push_back(&line);
  for (const std::string& line : plan.short_entry_conditions) lines.push_back(&line);
  std::size_t atoms = 0;
  for (const std::string* line : lines) {
    if (line->size() > kMaxConditionLineBytes) {
      return tl::unexpected(
          over("a condition line is", line->size(), "bytes long", kMaxConditionLineBytes));
    }
    if (const std::size_t depth = deepest_nesting(*line); depth > kMaxConditionNesting) {
      return tl::unexpected(
          over("a condition nests parentheses", depth, "deep", kMaxConditionNesting));
    }
    // The line is short and shallow by now, so splitting it is cheap.
    for (const auto& [connector, atom] : tce::cpu::condition_atoms(*line)) {
      if (atom.size() > kMaxConditionAtomBytes) {
        return tl::unexpected(
            over("a condition atom is", atom.size(), "bytes long", kMaxConditionAtomBytes));
      }
      ++atoms;
    }
  }
  if (atoms > kMaxConditionAtoms) {
    return tl::unexpected(over("the conditions hold", atoms, "atoms", kMaxConditionAtoms));
  }
  if (plan.params.size() > kMaxParamDeclarations) {
    return tl::unexpected(
        over("the contract declares", plan.params.size(), "parameters", kMaxParamDeclarations));
  }
  return {};
}

tl::expected<tce::TilvarScriptPlan, std::string> parse_bounded_contract(std::string_view text) {
  if (auto within = check_contract_text(text); !within) return tl::unexpected(within.error());
  auto plan = tce::parse_tilvarscript_plan(text);
  if (!plan) return tl::unexpected(plan.error().render());
  if (auto within = check_contract_limits(*plan); !within) {
    return tl::unexpected(std::move(within.error()));
  }
  return std::move(*plan);
}

}  // namespace tilvar
