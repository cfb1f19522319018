// The sortable tables of the report pages: a cell that shows a value as a
// person reads it and keeps its exact text to sort by, and the page script that
// sorts a table.sortable by the column whose heading is clicked (numbers from
// the highest first, so that one click on a score puts the best row on top).
//
//   page += html_cell(*candidate.find("qualityScore"));
//   page += "<script>" + std::string(kSortScript) + "</script>";
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_keys.h"

namespace tilvar {

extern const std::string_view kSortScript;

// The metric columns of a candidate table, each a member of the worker's
// metric summary and its heading.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kMetricColumns = {{
    {receipt_keys::kClosedTrades, "trades"},
    {receipt_keys::kTotalReturnPct, "return %"},
    {receipt_keys::kMaxDrawdownPct, "max drawdown %"},
    {receipt_keys::kWinRatePct, "win rate %"},
    {receipt_keys::kEquityFinal, "final equity"},
    {receipt_keys::kBarsProcessed, "bars"},
}};

// <td data-value="exact">shown</td>, with the exact value as its title when it
// is not a whole number; a null value sorts below every number.
std::string html_cell(const qjson::Value& value);

}  // namespace tilvar
