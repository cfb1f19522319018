// The sortable tables of the report pages: a cell that shows a value as a
// person reads it and keeps its exact text to sort by, and the page script that
// sorts a table.sortable by the column whose heading is clicked (numbers from
// the highest first, so that one click on a score puts the best row on top).
//
//   page += html_cell(*candidate.find("qualityScore"));
//   page += "<script>" + std::string(kSortScript) + "</script>";
#pragma once

#include <string>
#include <string_view>

#include "qjson/value.h"

namespace tilvar {

extern const std::string_view kSortScript;

// <td data-value="exact">shown</td>, with the exact value as its title when it
// is not a whole number; a null value sorts below every number.
std::string html_cell(const qjson::Value& value);

}  // namespace tilvar
