// Generated cases for comparing the candidate-range kernel with the reference
// loop: a bar list with the awkward stretches real data has (flat runs, gaps,
// zero and negative volume, NaN and infinite prices), an optional external
// context, and a few plans over it whose atoms come from every condition form,
// with periods, levels and multipliers from edge values, connectors,
// parentheses, both sides and every exit. One generator serves the
// differential test (driven by a seeded engine) and the fuzz target (driven by
// the fuzz input), so both reach the same shapes.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tilvarscript_cuda_engine/cpu/external.h"
#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine::range_cases {

// Where the choices come from: `next(bound)` gives a value below bound (bound >= 1).
class Choices {
 public:
  // A fixed-seed stream (SplitMix64), the same on every platform.
  explicit Choices(std::uint64_t seed) : state_(seed) {}
  // The bytes of a fuzz input; zeros once they run out.
  Choices(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), from_bytes_(true) {}

  // In byte mode a call takes at most two bytes, high byte first, so raw stays within 0 to 65535
  // and a larger bound could not be covered in full. Bytes 0x01 0x2c give 300, and next(90) then
  // returns 300 % 90 = 30. A lone last byte is used by itself. A bound of zero would divide by
  // zero, which is why the callers pass a size or a count plus one.
  std::uint64_t next(std::uint64_t bound) {
    std::uint64_t raw = 0;
    if (from_bytes_) {
      for (int k = 0; k < 2 && at_ < size_; ++k) raw = raw << 8 | data_[at_++];
    } else {
      // Unsigned arithmetic wraps by definition, so the state and the mixing steps give the same
      // stream for the same seed everywhere.
      state_ += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      raw = z ^ (z >> 31);
    }
    return raw % bound;
  }
  // Once the fuzz bytes run out, next gives 0 and this is true whatever one_in is, so an exhausted
  // input takes the branch guarded by each chance call.
  bool chance(std::uint64_t one_in) { return next(one_in) == 0; }
  // N comes from the array type, so the index cannot leave the array. The result refers to the
  // caller's array and lives only as long as that does.
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[next(N)];
  }

 private:
  std::uint64_t state_ = 0;
  // Borrowed, not owned: the input buffer has to outlive this object.
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // Grows only while below size_, so it is also the number of bytes used so far.
  std::size_t at_ = 0;
  bool from_bytes_ = false;
};

// One complete input: all plans run over the same bars, fee and context. It owns its data, so it
// stays valid after the Choices that built it is gone.
struct Case {
  std::vector<Bar> bars;
  std::vector<TilvarScriptPlan> plans;
  double fee_bps = 0.0;
  // Empty means that no external series are supplied at all, a different state from a context that
  // lacks one name.
  std::optional<ExternalSeriesContext> context;
  std::size_t first_entry_bar = 55;
};

inline std::vector<Bar> bars(Choices& c) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::size_t count = 60 + c.next(90);
  std::vector<Bar> out;
  double close = 100.0;
  std::uint64_t flat = 0;
  std::uint64_t not_finite = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Bar bar;
    bar.open = close;
    if (flat > 0) {
      --flat;
    } else if (c.chance(25)) {
      flat = 1 + c.next(12);
    } else if (c.chance(30)) {
      close *= c.chance(2) ? 1.15 : 0.87;  // a gap
    } else {
      close += (static_cast<double>(c.next(2001)) - 1000.0) / 400.0;
    }
    bar.close = close;
    const double spread = static_cast<double>(c.next(300)) / 100.0;
    bar.high = (bar.open > close ? bar.open : close) + spread;
    bar.low = (bar.open < close ? bar.open : close) - spread * 0.5;
    bar.volume = flat > 0 && c.chance(2) ? 0.0 : 100.0 + static_cast<double>(c.next(900));
    if (c.chance(40)) bar.volume = -bar.volume;
    if (c.chance(60)) bar.high = bar.low = bar.open = bar.close;
    if (c.chance(90)) bar.close = c.chance(2) ? kNaN : (c.chance(2) ? kInf : -kInf);
    // A run of closes that are not numbers, which a flat candidate skips over.
    if (not_finite == 0 && c.chance(60)) not_finite = 1 + c.next(8);
    if (not_finite > 0) {
      --not_finite;
      bar.close = c.chance(3) ? kInf : kNaN;
    }
    if (c.chance(90)) bar.high = kNaN;
    if (c.chance(90)) bar.volume = kNaN;
    if (c.chance(120)) bar.low = -0.0, bar.high = 0.0;
    out.push_back(bar);
  }
  return out;
}

// Periods are text because they are spliced into a condition. Beside ordinary ones there are zero,
// the largest 64-bit unsigned value, a negative, a non-number and a number with spaces around it,
// so parsing is compared as well as arithmetic.
inline std::string period(Choices& c) {
  static const char* const kPeriods[] = {"0",  "1",   "2",  "3",  "5",   "9",
                                         "14", "20",  "26", "50", "200", "18446744073709551615",
                                         "x",  " 7 ", "4",  "12", "-3"};
  return kPeriods[c.next(std::size(kPeriods))];
}

// Includes both zeros, the nan and inf spellings, and 1e400, which is too large for a double.
inline std::string level(Choices& c) {
  static const char* const kLevels[] = {"0",     "-0", "30",  "35.5", "50",   "70",  "-100",
                                        "100",   "-2", "2.5", "nan",  "inf",  "1e9", "-1e9",
                                        "0.001", "25", "80",  "-80",  "1e400"};
  return kLevels[c.next(std::size(kLevels))];
}

// Serves as multiplier and as psar argument, so zero, negative, tiny and non-numeric texts all
// reach those places.
inline std::string real(Choices& c) {
  static const char* const kReals[] = {"0",   "0.02", "0.2", "1",    "1.5",  "2",
                                       "3",   "-1",   "nan", "0.5",  "10",   "0.001",
                                       "inf", "1e-9", "x",   "2.25", "0.75", "-0"};
  return kReals[c.next(std::size(kReals))];
}

inline std::string average(Choices& c) {
  static const char* const kAverages[] = {"sma", "ema", "rma", "wma", "hma", "alma", "vwma", "SMA"};
  return kAverages[c.next(std::size(kAverages))];
}

// One atom of any form; {p}, {L}, {k} and {m} are filled with periods, levels,
// reals and averages.
inline std::string atom(Choices& c) {
  // Some forms omit their arguments to reach the defaults, and a few are incomplete or unknown.
  // make_case stores only the series flow and flow_index, so external(missing) names one that is
  // absent, while Flow Index and flow index test other spellings of a stored name.
  static const char* const kForms[] = {
      "rsi({p}) crosses above {L}",
      "rsi({p}) crosses below {L}",
      "rsi crosses above",
      "{m}({p}) crosses above {m}({p})",
      "{m}({p}) crosses below {m}({p})",
      "price crosses above {m}({p})",
      "price crosses below {m}({p})",
      "{m}({p}) > {m}({p})",
      "{m}({p}) < {m}({p})",
      "price > {m}({p})",
      "price < {m}",
      "vwma({p}) crosses above wma({p})",
      "rsi({p}) < {L}",
      "rsi({p}) > {L}",
      "stoch({p}) < {L}",
      "cci({p}) > {L}",
      "roc({p}) > {L}",
      "cmo({p}) < {L}",
      "change({p}) > {L}",
      "mom > {L}",
      "wpr({p}) < {L}",
      "dmi_plus({p},{p}) > dmi_minus({p},{p})",
      "dmi_plus < dmi_minus",
      "adx({p},{p}) > {L}",
      "adx({p}) < {L}",
      "mfi({p}) < {L}",
      "obv > {L}",
      "macd({p},{p},{p}) > signal",
      "macd({p}) < signal",
      "macd > signal",
      "macd({p},{p}) > {L}",
      "macd < {L}",
      "volume > sma(volume,{p})",
      "volume < sma",
      "price > bb_upper({p},{k})",
      "price < bb_lower({p}, {k})",
      "price < bb_upper",
      "price > kc_upper({p},{k})",
      "price < kc_lower({p},{k})",
      "price > supertrend_upper({p},{k})",
      "price < supertrend_lower",
      "price > psar({k},{k},{k})",
      "price < psar",
      "price > linreg({p},{p})",
      "price < linreg({p})",
      "price > vwap",
      "price < vwap",
      "price > prev_close + {k} * atr({p})",
      "price < prev_close - atr({p})",
      "candle_engulfing",
      "candle_hammer",
      "candle_doji",
      "zscore({p}) < {L}",
      "zscore({p}) > {L}",
      "price > donchian_high({p})",
      "price < donchian_low({p})",
      "external(flow) > {L}",
      "external(Flow Index) crosses above {m}({p})",
      "close crosses below external(flow)",
      "external(flow) < external(missing)",
      "(external(flow)) > prev_close",
      "external(flow) > rsi({p})",
      "high > external(flow index)",
      "open > external(flow)",
      "external(flow) crosses above low",
      "volume < external(flow)",
      "price crosses below external(flow)",
      "external(flow) crosses above {L}",
      "external(flow)",
      "no such form",
      "RSI({p}) < {L}",
  };
  const std::string form = kForms[c.next(std::size(kForms))];
  std::string out;
  // Copies the form and replaces each three-character placeholder with its own draw, so two {p} in
  // one form may differ: "rsi({p}) < {L}" can become "rsi(14) < 30". The length test keeps the
  // look-ahead inside the string.
  for (std::size_t k = 0; k < form.size(); ++k) {
    if (form[k] == '{' && k + 2 < form.size() && form[k + 2] == '}') {
      switch (form[k + 1]) {
        case 'p':
          out += period(c);
          break;
        case 'L':
          out += level(c);
          break;
        case 'k':
          out += real(c);
          break;
        // Takes {m}, and would take any other letter too, so a new kind of placeholder needs its
        // own case above.
        default:
          out += average(c);
          break;
      }
      // Together with the loop's own step this passes the letter and the closing brace.
      k += 2;
    } else {
      out += form[k];
    }
  }
  // The two wrappings are drawn separately and can stack, giving "(((x)) )". The space between the
  // closing parentheses tests that matching does not depend on them touching.
  if (c.chance(6)) out = "(" + out + ")";
  if (c.chance(12)) out = "((" + out + ") )";
  return out;
}

// A line may begin with a connector, in either letter case, so that joining it to the line before
// is covered too. The repeated entries are weights: three of seven leads are empty and three of
// six joins are a lower-case and.
inline std::string line(Choices& c) {
  static const char* const kLeads[] = {"", "", "", "and ", "or ", "AND ", "Or "};
  static const char* const kJoins[] = {" and ", " or ", " AND ", " OR ", " and ", " and "};
  std::string out = kLeads[c.next(std::size(kLeads))];
  const std::size_t atoms = 1 + c.next(3);
  for (std::size_t k = 0; k < atoms; ++k) {
    if (k > 0) out += kJoins[c.next(std::size(kJoins))];
    out += atom(c);
  }
  return out;
}

// Gives 0 to most lines, so a plan may have no conditions on a side.
inline std::vector<std::string> lines(Choices& c, std::size_t most) {
  std::vector<std::string> out;
  const std::size_t count = c.next(most + 1);
  for (std::size_t k = 0; k < count; ++k) out.push_back(line(c));
  return out;
}

// Half of the results are empty. The list must not be empty itself, since its size is the bound of
// the draw. The value is copied out because the list's storage ends with the call.
inline std::optional<double> maybe(Choices& c, std::initializer_list<double> values) {
  if (c.chance(2)) return std::nullopt;
  const std::size_t at = c.next(values.size());
  return *(values.begin() + at);
}

inline std::optional<std::uint64_t> maybe_count(Choices& c,
                                                std::initializer_list<std::uint64_t> v) {
  if (c.chance(2)) return std::nullopt;
  return *(v.begin() + c.next(v.size()));
}

// The order of the draws is part of the format: moving a field changes which bytes or which part
// of the seeded stream reach it, and so every case generated after it.
inline TilvarScriptPlan plan(Choices& c) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  TilvarScriptPlan p;
  p.name = c.chance(2) ? "range case" : "a longer strategy name beyond the small buffer";
  p.entry_conditions = lines(c, 3);
  p.short_entry_conditions = c.chance(2) ? std::vector<std::string>{} : lines(c, 2);
  p.capital = c.chance(10) ? 0.0 : 10000.0;
  p.size_fraction = *maybe(c, {1.0, 0.5, 0.25, 2.0, -1.0, kNaN, 1.0});
  if (c.chance(4)) p.size_fraction = 1.0;
  // An empty exit, a zero, a negative and a NaN are separate inputs, and each exit field is drawn
  // by itself, so they meet in many combinations.
  p.take_profit_pct = maybe(c, {5.0, 1.0, 0.0, -1.0, 2.5, kNaN});
  p.stop_loss_pct = maybe(c, {3.0, 1.0, 0.0, 0.5, kNaN});
  p.trailing_stop_pct = maybe(c, {1.5, 0.5, 0.0, -2.0, kNaN});
  p.timeout_bars = maybe_count(c, {0, 1, 3, 10, 40});
  p.cooldown_bars = maybe_count(c, {0, 1, 2, 5});
  p.signal_exit_on_entry_failure = c.chance(3);
  p.stop_loss_atr_multiple = maybe(c, {1.5, 0.1, 0.0, 3.0, kNaN});
  // Drawn apart from the multiple, so either can be set without the other. A period of 200 is
  // longer than any generated bar list.
  p.stop_loss_atr_period = maybe_count(c, {0, 1, 10, 14, 200});
  p.take_profit_atr_multiple = maybe(c, {2.0, 0.5, 0.0, kNaN});
  p.take_profit_atr_period = maybe_count(c, {0, 5, 14, 300});
  return p;
}

// Plans first, so that the leading bytes of a fuzz input steer the conditions.
inline Case make_case(Choices& c) {
  Case out;
  const std::size_t plans = 1 + c.next(4);
  for (std::size_t k = 0; k < plans; ++k) {
    TilvarScriptPlan p = plan(c);
    out.plans.push_back(p);
    // Siblings as the candidates of a sweep are: one that keeps every condition
    // and changes only its exits and cooldown, so that the two share their
    // condition lists, and one that differs in the numbers of its lines too.
    if (c.chance(2)) {
      TilvarScriptPlan same_lists = p;
      same_lists.take_profit_pct = maybe(c, {4.0, 6.0, 0.5});
      same_lists.cooldown_bars = maybe_count(c, {0, 3, 7, 40, 1000});
      same_lists.timeout_bars = maybe_count(c, {0, 2, 72});
      out.plans.push_back(same_lists);
    }
    if (c.chance(2)) {
      for (std::string& text : p.entry_conditions) text += c.chance(2) ? " and rsi(7) < 60" : "";
      p.take_profit_pct = maybe(c, {4.0, 6.0});
      out.plans.push_back(p);
    }
  }
  out.bars = bars(c);
  out.fee_bps = c.chance(3) ? 0.0 : static_cast<double>(c.next(50));
  if (c.chance(2)) {
    ExternalSeriesContext context;
    std::vector<std::optional<double>> flow;
    const std::size_t length = c.chance(4) ? out.bars.size() / 2 : out.bars.size();
    for (std::size_t i = 0; i < length; ++i) {
      if (c.chance(15)) {
        flow.push_back(std::nullopt);
      } else if (c.chance(40)) {
        flow.push_back(std::numeric_limits<double>::quiet_NaN());
      } else {
        flow.push_back(40.0 + static_cast<double>(c.next(300)) / 10.0);
      }
    }
    context.series["flow"] = flow;
    context.series["flow_index"] = std::move(flow);
    out.context = std::move(context);
  }
  // Sometimes only the last bar can enter, or none.
  out.first_entry_bar = c.chance(3) ? 55 : c.chance(10) ? out.bars.size() - c.next(2) : c.next(120);
  return out;
}

// Equal bits, or both NaN: which NaN an operation returns depends on the order
// in which the compiler hands over the operands, and every NaN fails every
// comparison and is written as null alike.
inline bool same_value(double x, double y) {
  // Plain == would accept 0.0 against -0.0 and reject NaN against NaN, the reverse of what is
  // wanted here.
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y) ||
         (std::isnan(x) && std::isnan(y));
}

// Bit-level equality of two results (0.0 differs from -0.0, any NaN equals any
// NaN); empty when identical, else the first field that differs.
inline std::string difference(const BacktestMetrics& a, const BacktestMetrics& b) {
  const auto same = same_value;
  if (a.mode != b.mode) return "mode";
  if (!same(a.equity_final, b.equity_final)) return "equity_final";
  if (!same(a.pnl_pct, b.pnl_pct)) return "pnl_pct";
  if (!same(a.max_drawdown_pct, b.max_drawdown_pct)) return "max_drawdown_pct";
  if (a.trades != b.trades) return "trades";
  if (!same(a.win_rate_pct, b.win_rate_pct)) return "win_rate_pct";
  if (a.bars_processed != b.bars_processed) return "bars_processed";
  if (a.strategy_name != b.strategy_name || a.asset != b.asset) return "names";
  // Must come before the loop, which indexes both logs by the length of the first.
  if (a.trade_log.size() != b.trade_log.size()) return "trade count";
  for (std::size_t k = 0; k < a.trade_log.size(); ++k) {
    const Trade& x = a.trade_log[k];
    const Trade& y = b.trade_log[k];
    if (x.side != y.side || x.entry_index != y.entry_index || x.exit_index != y.exit_index ||
        x.reason != y.reason || !same(x.entry_price, y.entry_price) ||
        !same(x.exit_price, y.exit_price) || !same(x.pnl_pct, y.pnl_pct)) {
      // Names the first differing trade by its zero-based position, not the field within it.
      return "trade " + std::to_string(k);
    }
  }
  return {};
}

}  // namespace tilvarscript_cuda_engine::range_cases
