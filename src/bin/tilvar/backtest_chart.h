// The picture of one backtest, drawn from the position loop as it runs: the
// close with every entry and exit marked on it (exits coloured by their
// reason), the equity below it on the same bar axis with buy-and-hold beside
// it, and the drawdown below that. Every equity figure comes from the loop's
// EquityObserver and every mark from its trade log; nothing is worked out a
// second time. The bar axis is labelled with dates when every bar carries a
// timestamp, else with bar indices. With `html` the page adds the table of
// trades.
//
//   auto answer = write_backtest_chart(input, {.out = "run.svg", .inputs = {"c.tilvar"}});
//   // {"equityFinal":...,"ok":true,"out":"run.svg","trades":...}
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"

namespace tilvar_cli {

struct BacktestChartOptions {
  std::string out;
  bool html = false;
  std::vector<std::string> inputs{};  // files the picture must not overwrite
};

// `input` is a `tilvar backtest` input document ({"contract", "bars", "feeBps",
// "params", "external"}); the picture is of that very run.
[[nodiscard]] tl::expected<qjson::Value, std::string> write_backtest_chart(
    const qjson::Value& input, const BacktestChartOptions& options);

}  // namespace tilvar_cli
