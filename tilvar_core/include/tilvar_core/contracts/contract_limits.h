// The tool's bounds on the contracts it is given. The engine evaluates every
// condition line at every bar from its text, so a contract's work grows with
// the length and the nesting of its conditions times the bars; the worker's
// contract is pinned, a contract given to tilvar is not. These limits keep a
// backtest's cost near (input size + bars x atoms) and are refused before any
// work, with the figure that broke them; within them the engine's results are
// its own, unchanged.
//
//   auto within = check_contract_limits(*plan);  // "... tilvar takes at most 64"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvar {

// Bytes of one condition line.
inline constexpr std::size_t kMaxConditionLineBytes = 4096;
// Bytes of one atom (a condition between "and" and "or" connectors).
inline constexpr std::size_t kMaxConditionAtomBytes = 512;
// Atoms of all entry and short entry conditions together.
inline constexpr std::size_t kMaxConditionAtoms = 64;
// Levels of parentheses open at once in a condition line.
inline constexpr std::size_t kMaxConditionNesting = 32;
// Lines of the whole contract, checked before it is parsed, so that parsing
// holds at most this many lines' records whatever the text's size.
inline constexpr std::size_t kMaxContractLines = 10'000;
// Parameter declarations (param lines the parser keeps).
inline constexpr std::size_t kMaxParamDeclarations = 256;

// The contract's text against kMaxContractLines, before any parsing.
[[nodiscard]] tl::expected<void, std::string> check_contract_text(std::string_view text);

// Checks the plan's entry and short entry condition lines against the
// condition limits above, in that order, each line in contract order, then its
// number of parameter declarations.
[[nodiscard]] tl::expected<void, std::string> check_contract_limits(
    const tilvarscript_cuda_engine::TilvarScriptPlan& plan);

// A contract given to tilvar: its parsed plan, or the parser's rendered error,
// or the first limit above it breaks (its lines before it is parsed).
[[nodiscard]] tl::expected<tilvarscript_cuda_engine::TilvarScriptPlan, std::string>
parse_bounded_contract(std::string_view text);

}  // namespace tilvar
