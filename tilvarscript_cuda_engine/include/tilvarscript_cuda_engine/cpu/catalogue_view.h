// A read-only view of the condition catalogue, for tools that explain a
// contract: the rows in evaluation order, and how one atom is read by them (the
// row that decides it, the rows that pass it over, the comparison it makes and
// the settings that fall back to the row's defaults). Nothing here changes how
// an atom evaluates; the view is computed with the catalogue's own tests and
// readers.
//
//   const cpu::AtomReading r = cpu::read_atom("rsi < 30");
//   // r.row == 38, r.form == "level comparison", r.defaults == {"period 14"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilvarscript_cuda_engine::cpu {

// One catalogue row.
struct CatalogueRowView {
  std::size_t number = 0;              // 1-based, in evaluation order
  std::string_view form;               // "pair crossing up", "level comparison", ...
  std::string_view name;               // the call its readers look for ("rsi"); empty when none
  std::vector<std::string_view> all;   // every one of these occurs in the lowered atom
  std::vector<std::string_view> none;  // none of these occurs
  std::vector<std::string_view> any;   // at least one of these occurs (when given)
  std::string_view needs;              // what the row requires beyond its test; empty when nothing
  std::string defaults;  // the settings it uses when the atom gives none ("period 14, level 35")
  std::string example;   // an atom this row decides, its default settings written out
};

// The 75 rows in evaluation order.
std::vector<CatalogueRowView> catalogue_rows();

// How the catalogue reads one atom at bars from 1 on (at bar 0 a crossing is
// false or passes the atom on, as the catalogue says).
struct AtomReading {
  bool external = false;                 // holds "external(": the external operands decide
  std::size_t row = 0;                   // the deciding row's number; 0 when none decides
  std::string_view form;                 // that row's form; empty when none decides
  std::string_view name;                 // that row's call name
  std::vector<std::size_t> passed_over;  // rows whose test held but whose requirements did not
  char comparison = 0;                   // '<' or '>' that the row decides by; 0 for the rest
  bool call_written = false;             // the atom holds "<name>(" of the deciding row
  std::vector<std::string> defaults;     // the settings that took the row's default ("period 14")
};

// The reading of an atom as eval_condition reads it (a leading connector
// dropped, ASCII letters lowered).
AtomReading read_atom(std::string_view atom);

}  // namespace tilvarscript_cuda_engine::cpu
