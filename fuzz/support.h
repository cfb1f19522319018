// Shared pieces of the fuzz targets: the invariant check, which stops the run
// with a message that libFuzzer reports as a crash together with the input; a
// small deterministic bar list for the engine targets; and a bit-exact text form
// of a plan, for "the same plan twice" comparisons that must also hold for NaN
// fields (where operator== cannot be used).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/value.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvar_fuzz {

[[noreturn]] inline void invariant_broken(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n", file, line, condition);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::tilvar_fuzz::invariant_broken(#condition, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// FNV-1a: settings derived from the input (universe size, candidate choice) so
// that every corpus file is a plain text of its entry point.
inline std::uint64_t input_digest(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// A random walk of `count` bars around 100 from a fixed seed, with one bar whose
// high equals its low and one bar without volume, so that the range and volume
// guards of the indicators are reached.
inline std::vector<tilvarscript_cuda_engine::Bar> generated_bars(std::size_t count) {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  std::vector<tilvarscript_cuda_engine::Bar> bars;
  bars.reserve(count);
  double close = 100.0;
  for (std::size_t i = 0; i < count; ++i) {
    tilvarscript_cuda_engine::Bar bar;
    bar.open = close;
    const double step = (uniform() - 0.48) * 0.03;
    close = bar.open * (1.0 + step);
    bar.close = close;
    const double upper = bar.open > close ? bar.open : close;
    const double lower = bar.open < close ? bar.open : close;
    bar.high = upper * (1.0 + uniform() * 0.01);
    bar.low = lower * (1.0 - uniform() * 0.01);
    bar.volume = 100.0 + uniform() * 900.0;
    if (i == count / 2) bar.high = bar.low = bar.open = bar.close;
    if (i == count / 2 + 1) bar.volume = 0.0;
    bars.push_back(bar);
  }
  return bars;
}

// Text in which two doubles agree exactly when their bits do.
inline void append_bits(double d, std::string& out) {
  out += std::to_string(std::bit_cast<std::uint64_t>(d));
  out += ' ';
}

inline void append_optional_bits(const std::optional<double>& d, std::string& out) {
  if (d) {
    append_bits(*d, out);
  } else {
    out += "- ";
  }
}

inline void append_optional_count(const std::optional<std::uint64_t>& n, std::string& out) {
  out += n ? std::to_string(*n) + ' ' : std::string("- ");
}

inline void append_text(std::string_view s, std::string& out) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
  out += ' ';
}

inline std::string plan_bits(const tilvarscript_cuda_engine::TilvarScriptPlan& plan) {
  std::string out;
  append_text(plan.name, out);
  append_text(plan.asset, out);
  append_text(plan.timeframe, out);
  append_bits(plan.capital, out);
  for (const auto* list : {&plan.entry_conditions, &plan.short_entry_conditions}) {
    out += std::to_string(list->size()) + '[';
    for (const std::string& line : *list) append_text(line, out);
    out += "] ";
  }
  append_bits(plan.size_fraction, out);
  append_optional_bits(plan.take_profit_pct, out);
  append_optional_bits(plan.stop_loss_pct, out);
  append_optional_count(plan.timeout_bars, out);
  append_optional_bits(plan.trailing_stop_pct, out);
  append_optional_count(plan.cooldown_bars, out);
  out += plan.signal_exit_on_entry_failure ? "exit-on-failure " : "no-exit-on-failure ";
  append_optional_bits(plan.stop_loss_atr_multiple, out);
  append_optional_count(plan.stop_loss_atr_period, out);
  append_optional_bits(plan.take_profit_atr_multiple, out);
  append_optional_count(plan.take_profit_atr_period, out);
  for (const tilvarscript_cuda_engine::ParamSpec& param : plan.params) {
    append_text(param.name, out);
    append_bits(param.min, out);
    append_bits(param.max, out);
    append_bits(param.default_value, out);
    out += param.is_integer ? "int " : "real ";
  }
  return out;
}

// A bar's timestamp as the JSON bar forms carry it: its text, or null.
inline qjson::Value timestamp_value(const tilvarscript_cuda_engine::Bar& bar) {
  return bar.timestamp ? qjson::Value(*bar.timestamp) : qjson::Value();
}

// Bars written back in the engine's object form, every number exact.
inline std::string bars_as_objects(const std::vector<tilvarscript_cuda_engine::Bar>& bars) {
  qjson::Array out;
  for (const tilvarscript_cuda_engine::Bar& bar : bars) {
    out.push_back(qjson::Object{
        {"close", qjson::Value::from_f64(bar.close)},
        {"high", qjson::Value::from_f64(bar.high)},
        {"low", qjson::Value::from_f64(bar.low)},
        {"open", qjson::Value::from_f64(bar.open)},
        {"timestamp", timestamp_value(bar)},
        {"volume", qjson::Value::from_f64(bar.volume)},
    });
  }
  return qjson::canonical_json::write(out);
}

}  // namespace tilvar_fuzz
