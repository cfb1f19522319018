// Operands over named external series, written "external(name)" inside a
// condition atom. A context maps normalised series names to one optional value
// per bar index; the worker's runs supply none, so there every external atom is
// false.
//
//   ExternalSeriesContext ctx;
//   ctx.series["btc_dominance"] = {std::nullopt, 51.0, 52.5};
//   cpu::eval_external_condition("external(btc dominance) > 52", bars, 2, &ctx);  // true
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/indicators.h"

namespace tilvarscript_cuda_engine {

struct ExternalSeriesContext {
  // Key: the normalised series name (normalize_key). Entry i belongs to bar i.
  std::unordered_map<std::string, std::vector<std::optional<double>>> series;

  // Trimmed; A-Z lowered; a-z and 0-9 kept; every other character (each
  // non-ASCII character counted once) becomes "_".
  static std::string normalize_key(std::string_view name);

  // The finite value of the named series at `index`, if there is one.
  std::optional<double> value(std::string_view name, std::size_t index) const;
};

namespace cpu {

enum class ExternalAnswer : std::uint8_t { NotExternal, True, False };

// The value of one operand at bar n: an external reference, a bar field, a moving
// average or RSI call, or a number.
std::optional<double> external_operand_value(std::string_view operand, Bars bars, std::size_t n,
                                             const ExternalSeriesContext* context);

// NotExternal when the atom holds no "external("; otherwise its truth value
// (False when no context is given).
ExternalAnswer eval_external_condition(std::string_view atom, Bars bars, std::size_t n,
                                       const ExternalSeriesContext* context);

}  // namespace cpu
}  // namespace tilvarscript_cuda_engine
