// The engine's shared records: market bars, the parsed strategy plan and its
// declared sweep parameters, the backtest request and its metrics with the closed
// trades, and the one error type. Every other module and the slice worker
// exchange these; the module itself holds no logic beyond defaults, the JSON
// forms and the error texts.
//
//   TilvarScriptPlan plan;                  // defaults: "TilvarScript Strategy", 10000.0 ...
//   auto bars = bars_from_json(text);       // either JSON form of a bar
//   qjson::Value doc = metrics_to_json(m);  // non-finite floats become null
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "qjson/value.h"

namespace tilvarscript_cuda_engine {

// One market bar. Prices and volume are 64-bit floats; the timestamp is stored
// as text and never interpreted.
struct Bar {
  std::optional<std::string> timestamp;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  friend bool operator==(const Bar&, const Bar&) = default;
};

// One closed position. Prices and pnl_pct are stored unrounded.
struct Trade {
  std::string side;  // "long" or "short"
  std::uint64_t entry_index = 0;
  std::uint64_t exit_index = 0;
  double entry_price = 0.0;
  double exit_price = 0.0;
  double pnl_pct = 0.0;
  std::string
      reason;  // "take_profit", "stop_loss", "trailing_stop", "timeout", "signal", "final_close"

  friend bool operator==(const Trade&, const Trade&) = default;
};

enum class ExecutionMode : std::uint8_t { CpuReference = 0, Cuda = 1 };

// "cpu_reference" or "cuda".
std::string_view execution_mode_wire_text(ExecutionMode mode);

struct BacktestMetrics {
  ExecutionMode mode = ExecutionMode::CpuReference;
  double equity_final = 0.0;
  double pnl_pct = 0.0;
  double max_drawdown_pct = 0.0;
  std::uint64_t trades = 0;
  double win_rate_pct = 0.0;
  std::uint64_t bars_processed = 0;
  std::string strategy_name;
  std::string asset;
  std::vector<Trade> trade_log;
};

// One declared sweep parameter (a line of the params section).
struct ParamSpec {
  std::string name;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;  // the contract's "default="
  bool is_integer = false;

  friend bool operator==(const ParamSpec&, const ParamSpec&) = default;
};

// The parsed strategy. The default plan carries a 5 % take profit and a 3 % stop
// loss; the parser starts from it with both cleared.
struct TilvarScriptPlan {
  std::string name = "TilvarScript Strategy";
  std::string asset = "BTC";
  std::string timeframe = "10m";
  double capital = 10000.0;
  std::vector<std::string> entry_conditions;
  std::vector<std::string> short_entry_conditions;
  double size_fraction = 1.0;
  std::optional<double> take_profit_pct = 5.0;
  std::optional<double> stop_loss_pct = 3.0;
  std::optional<std::uint64_t> timeout_bars;
  std::optional<double> trailing_stop_pct;
  std::optional<std::uint64_t> cooldown_bars;
  bool signal_exit_on_entry_failure = false;
  std::optional<double> stop_loss_atr_multiple;
  std::optional<std::uint64_t> stop_loss_atr_period;
  std::optional<double> take_profit_atr_multiple;
  std::optional<std::uint64_t> take_profit_atr_period;
  std::vector<ParamSpec> params;

  friend bool operator==(const TilvarScriptPlan&, const TilvarScriptPlan&) = default;
};

struct BacktestRequest {
  TilvarScriptPlan plan;
  std::vector<Bar> bars;
  double fee_bps = 0.0;
  ExecutionMode mode = ExecutionMode::CpuReference;
};

// The one error type of the engine; render() gives its one-line text.
class EngineError {
 public:
  enum class Kind : std::uint8_t { Parse, NotEnoughBars, UnsupportedBackend, Cuda };

  static EngineError parse(std::string message);
  static EngineError not_enough_bars(std::uint64_t required, std::uint64_t available);
  static EngineError unsupported_backend(std::string message);
  static EngineError cuda(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint64_t required() const { return required_; }
  std::uint64_t available() const { return available_; }

  // "TilvarScript parse error: {message}", "not enough bars: need at least
  // {required}, got {available}", "unsupported CUDA backend: {message}",
  // "CUDA error: {message}".
  std::string render() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  Kind kind_ = Kind::Parse;
  std::string message_;
  std::uint64_t required_ = 0;
  std::uint64_t available_ = 0;
};

template <typename T>
using EngineResult = tl::expected<T, EngineError>;

// The JSON forms. Members carry the record's field names; u64 fields become
// unsigned integers, f64 fields floats (null when not finite), `mode` its wire
// text, `trade_log` an array of trades.
qjson::Value trade_to_json(const Trade& trade);
qjson::Value metrics_to_json(const BacktestMetrics& metrics);

// Reads a JSON array of bars. Each element is either an object with "open",
// "high", "low", "close", "volume" (numbers) and an optional "timestamp" (string
// or null), in any order, other members ignored; or an array of six elements in
// field order. Messages: "missing field `<key>`", "duplicate field `<key>`",
// "invalid length <n>, expected struct Bar with 6 elements", or the JSON reader's
// own description.
[[nodiscard]] tl::expected<std::vector<Bar>, std::string> bars_from_json(std::string_view text);

// The same reading of an already-parsed list: exactly the bars or the message
// bars_from_json gives for the value's canonical text.
[[nodiscard]] tl::expected<std::vector<Bar>, std::string> bars_from_value(
    const qjson::Value& value);

}  // namespace tilvarscript_cuda_engine
