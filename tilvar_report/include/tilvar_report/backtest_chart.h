// The picture of one backtest, drawn from the position loop as it runs: the
// close with every entry and exit marked on it (exits coloured by their
// reason), the equity below it on the same bar axis with buy-and-hold beside
// it, and the drawdown below that. Every equity figure comes from the loop's
// EquityObserver and every mark from its trade log; nothing is worked out a
// second time. The bar axis is labelled with dates when every bar carries a
// timestamp, else with bar indices. With `html` the page adds the table of
// trades.
//
//   auto drawn = draw_backtest_chart(input, false);  // drawn->text, drawn->answer
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"
#include "tilvar_report/rendered_report.h"

namespace tilvar {

// `input` is a `tilvar backtest` input document ({"contract", "bars", "feeBps",
// "params", "external"}); the picture (or, with html, the page) is of that
// very run, and the answer's members are {"equityFinal": ..., "trades": n}.
[[nodiscard]] tl::expected<RenderedReport, std::string> draw_backtest_chart(
    const qjson::Value& input, bool html);

}  // namespace tilvar
