// The ordered catalogue of atom forms behind eval_condition: each row recognises
// an atom by substring tests on its lowered text and computes its value from the
// indicator library. Private to the condition evaluator.
#pragma once

#include <cstddef>
#include <string_view>

#include "cpu/program.h"
#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine::cpu {

// The value of a lowered, non-external atom at bar i (i < bars.size()): the first
// row whose test holds and whose requirements are met decides; false when none
// does.
bool eval_catalogue(std::string_view lowered, Bars bars, std::size_t i);

// The same atom read once: the comparison the deciding row makes at any bar
// i >= 1 (at bar 0 a pair crossing passes the atom on to the rows after it, which
// the compiled form does not follow).
program::Atom compile_catalogue(std::string_view lowered);

}  // namespace tilvarscript_cuda_engine::cpu
