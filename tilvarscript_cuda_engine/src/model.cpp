/*
 * Creates the engine's error values and turns errors, trades and backtest metrics into text or
 * JSON. Each error factory sets a kind and the fields that render reads back for that kind, so a
 * factory and its render case have to change together. metrics_to_json converts the trade log
 * entry by entry through trade_to_json, keeping its order.
 */
#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine {

std::string_view execution_mode_wire_text(ExecutionMode mode) {
  // Anything other than Cuda is written as "cpu_reference", so a further mode would need its own
  // branch here.
  return mode == ExecutionMode::Cuda ? "cuda" : "cpu_reference";
}

EngineError EngineError::parse(std::string message) {
  EngineError e;
  e.kind_ = Kind::Parse;
  e.message_ = std::move(message);
  return e;
}

// The two counts carry the detail for this kind; message_ is not set, and render builds the
// sentence from the counts.
EngineError EngineError::not_enough_bars(std::uint64_t required, std::uint64_t available) {
  EngineError e;
  e.kind_ = Kind::NotEnoughBars;
  e.required_ = required;
  e.available_ = available;
  return e;
}

EngineError EngineError::unsupported_backend(std::string message) {
  EngineError e;
  e.kind_ = Kind::UnsupportedBackend;
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::cuda(std::string message) {
  EngineError e;
  e.kind_ = Kind::Cuda;
  e.message_ = std::move(message);
  return e;
}

std::string EngineError::render() const {
  switch (kind_) {
    case Kind::Parse:
      return "TilvarScript parse error: " + message_;
    case Kind::NotEnoughBars:
      return "not enough bars: need at least " + std::to_string(required_) + ", got " +
             std::to_string(available_);
    case Kind::UnsupportedBackend:
      return "unsupported CUDA backend: " + message_;
    case Kind::Cuda:
      return "CUDA error: " + message_;
  }
  // Reached only if kind_ matches none of the cases; the message then goes out without a prefix.
  return message_;
}

qjson::Value trade_to_json(const Trade& trade) {
  using qjson::Value;
  return qjson::Object{
      {"side", Value(trade.side)},
      {"entry_index", Value::unsigned_integer(trade.entry_index)},
      {"exit_index", Value::unsigned_integer(trade.exit_index)},
      {"entry_price", Value::from_f64(trade.entry_price)},
      {"exit_price", Value::from_f64(trade.exit_price)},
      {"pnl_pct", Value::from_f64(trade.pnl_pct)},
      {"reason", Value(trade.reason)},
  };
}

qjson::Value metrics_to_json(const BacktestMetrics& metrics) {
  using qjson::Value;
  qjson::Array trades;
  trades.reserve(metrics.trade_log.size());
  for (const Trade& trade : metrics.trade_log) trades.push_back(trade_to_json(trade));
  // "trades" is the count stored in metrics.trades, not the size of the array; the array itself
  // goes out as "trade_log".
  return qjson::Object{
      {"mode", Value(execution_mode_wire_text(metrics.mode))},
      {"equity_final", Value::from_f64(metrics.equity_final)},
      {"pnl_pct", Value::from_f64(metrics.pnl_pct)},
      {"max_drawdown_pct", Value::from_f64(metrics.max_drawdown_pct)},
      {"trades", Value::unsigned_integer(metrics.trades)},
      {"win_rate_pct", Value::from_f64(metrics.win_rate_pct)},
      {"bars_processed", Value::unsigned_integer(metrics.bars_processed)},
      {"strategy_name", Value(metrics.strategy_name)},
      {"asset", Value(metrics.asset)},
      {"trade_log", Value(std::move(trades))},
  };
}

}  // namespace tilvarscript_cuda_engine
