// The condition language: each line of a condition list is cut into atoms at the
// words "and" and "or", each atom is recognised against an ordered catalogue of
// forms by substring tests on its lowered text, and its value is computed from the
// indicator library at the asked bar. Nothing fails: an atom that matches no form
// is false, and an argument that does not read keeps its row's default. "and"
// binds tighter than "or", and every atom is evaluated.
//
//   cpu::should_enter({"ema(12) crosses above ema(26)", "and rsi(14) < 70"}, bars, i, nullptr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine {

// How an atom joins the result of the atoms before it.
enum class ConditionConnector : std::uint8_t { And, Or };

namespace cpu {

// Whether the condition list holds at bar i (an empty list is false).
bool should_enter(const std::vector<std::string>& conditions, Bars bars, std::size_t i,
                  const ExternalSeriesContext* context);

// The value of one atom at bar i.
bool eval_condition(std::string_view atom, Bars bars, std::size_t i,
                    const ExternalSeriesContext* context);

// A leading "or "/"OR "/"Or " or "and "/"AND "/"And " of the trimmed text, and the
// trimmed rest.
std::pair<ConditionConnector, std::string_view> leading_connector(std::string_view text);

// Trims and removes enclosing parentheses that wrap the whole atom.
std::string normalize_condition_atom(std::string_view text);

// The (connector, atom) pairs of one line.
std::vector<std::pair<ConditionConnector, std::string>> condition_atoms(std::string_view line);

}  // namespace cpu
}  // namespace tilvarscript_cuda_engine
