#include "cpu/catalogue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "cpu/moving_averages.h"
#include "tilvarscript_cuda_engine/cpu/catalogue_view.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/cpu/readers.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

// A row's recognition test: every `all` text occurs, no `none` text occurs, and
// when `any` is given at least one of its texts occurs. Empty entries are unused.
struct Test {
  std::array<std::string_view, 2> all{};
  std::array<std::string_view, 2> none{};
  std::array<std::string_view, 2> any{};

  // Matching is by plain substring, so a short name also matches inside a longer one. For
  // "vwma(10) crosses above vwma(20)" both `all` texts of the "wma" row occur, and only its `none`
  // entry "vwma" keeps that row from claiming the atom.
  bool holds(std::string_view s) const {
    for (std::string_view w : all) {
      if (!w.empty() && !text::contains(s, w)) return false;
    }
    for (std::string_view w : none) {
      if (!w.empty() && text::contains(s, w)) return false;
    }
    // Separates a row that gives no `any` texts, which passes here, from one whose texts were all
    // looked for and not found, which fails.
    bool any_given = false;
    for (std::string_view w : any) {
      if (w.empty()) continue;
      if (text::contains(s, w)) return true;
      any_given = true;
    }
    return !any_given;
  }
};

// How a row turns its settings into a value.
enum class Form : std::uint8_t {
  LevelCross,          // indicator crosses the level between bars i - 1 and i
  PairCross,           // average of p1 crosses average of p2 (two periods needed)
  PriceCross,          // close crosses the average (one period needed)
  PairCompare,         // average of p1 against average of p2 (two periods needed), rule A
  LevelCompare,        // indicator against the level, rule B
  DirectionalLines,    // +DI against -DI, rule A
  MacdAgainstSignal,   // MACD line against its signal line, rule A
  MacdAgainstLevel,    // MACD line against the level, rule A
  PriceAgainstSeries,  // close against a one-period line, rule A
  VolumeAgainstSma,    // volume against its average, rule A
  PriceAgainstBand,    // close against a band, rule A
  PriceAgainstSar,     // close against the parabolic SAR, rule A
  PriceAgainstLinreg,  // close against the regression line, rule A
  PriceAgainstVwap,    // close against the VWAP, rule A
  AtrBreakout,         // close beyond the previous close by k ATRs
  BullishEngulfing,
  Hammer,
  Doji,
  PriceBeyondChannel,  // close strictly above (up) or below a one-period line
};

// How a level comparison reads its indicator's settings from the atom.
enum class Args : std::uint8_t {
  Period,              // first period of the row's name
  PeriodAndSmoothing,  // indicator_args_in: none (d, d), one (a, a), more (a, b)
  None,
};

// Zero stands for a setting that is not read: single-period rows leave smoothing at 0, and
// Args::None leaves both at 0.
struct Settings {
  std::uint64_t period = 0;
  std::uint64_t smoothing = 0;
};

using PeriodFunction = double (*)(Bars bars, std::size_t n, std::uint64_t p);
using LevelIndicator = double (*)(Bars bars, std::size_t n, Settings settings);
using BandFunction = double (*)(Bars bars, std::size_t n, std::uint64_t p, bool lower, double k);

// Gives a one-period indicator the LevelIndicator signature, so that the table can hold it beside
// those that need smoothing as well. The smoothing setting is dropped.
template <PeriodFunction F>
double with_period(Bars bars, std::size_t n, Settings settings) {
  return F(bars, n, settings.period);
}

double adx_level(Bars bars, std::size_t n, Settings settings) {
  return adx(bars, n, settings.period, settings.smoothing);
}

double obv_level(Bars bars, std::size_t n, Settings) { return obv(bars, n); }

// One catalogue entry. The form decides which of the other fields are read, so a row sets just
// those. Where a row has both a function pointer and `line`, the two must name the same indicator:
// decide() calls the pointer while the compiled path uses `line`, and a mismatch would make the
// two paths disagree without any build error.
struct Row {
  Test test;
  Form form;
  std::string_view name{};                              // the name the argument readers look for
  PeriodFunction series = nullptr;                      // moving average or channel line
  program::Indicator line = program::Indicator::Close;  // that or the level indicator, compiled
  LevelIndicator level_indicator = nullptr;
  // Rows with a band leave `line` at its default; the compiled indicator is found from this
  // pointer by band_indicator().
  BandFunction band = nullptr;
  Args args = Args::Period;
  bool up = true;            // crossing direction; channel side
  bool lower = false;        // band side
  std::uint64_t period = 0;  // default period
  // AtrBreakout also keeps its default ATR multiplier here.
  double level = 0.0;        // default level, or the band's default multiplier
};

// Used as `any` texts, so one of the two signs is enough for a row to recognise the atom; which
// sign it is gets settled later by rule A or rule B.
constexpr std::array<std::string_view, 2> kCompare{">", "<"};

// The rows of a moving average take its name, function and series from the
// moving-average table.
consteval Row pair_cross(std::string_view name, bool up, std::string_view exclude = {}) {
  // The lookup runs at compile time because the function is consteval. An omitted `exclude` leaves
  // an empty entry, which Test::holds() skips.
  const NamedMovingAverage& average = moving_average_named(name);
  return {
      .test = {.all = {average.name, up ? "crosses above" : "crosses below"}, .none = {exclude}},
      .form = Form::PairCross,
      .name = average.name,
      .series = average.function,
      .line = average.indicator,
      .up = up};
}

// `test` is the whole phrase to find in the atom, while `name` is what the period is read after.
// They are separate because the phrase begins with "price crosses" and the reader needs the
// average's own name.
consteval Row price_cross(std::string_view test, std::string_view name, bool up,
                          std::string_view exclude = {}) {
  const NamedMovingAverage& average = moving_average_named(name);
  return {.test = {.all = {test}, .none = {exclude}},
          .form = Form::PriceCross,
          .name = average.name,
          .series = average.function,
          .line = average.indicator,
          .up = up};
}

// Recognition does not check that two periods are present; decide() and compile() do that and pass
// the atom on if they are missing. That lets this broad test stand ahead of the price rows, which
// contain the same names and signs.
consteval Row pair_compare(std::string_view name, std::array<std::string_view, 2> exclude = {}) {
  const NamedMovingAverage& average = moving_average_named(name);
  return {.test = {.all = {average.name}, .none = exclude, .any = kCompare},
          .form = Form::PairCompare,
          .name = average.name,
          .series = average.function,
          .line = average.indicator};
}

// `name` serves both as the text that recognises the atom and as the name its settings are read
// after.
constexpr Row level_compare(std::string_view name, LevelIndicator indicator,
                            program::Indicator line, std::uint64_t period, double level,
                            Args args = Args::Period) {
  return {.test = {.all = {name}, .any = kCompare},
          .form = Form::LevelCompare,
          .name = name,
          .line = line,
          .level_indicator = indicator,
          .args = args,
          .period = period,
          .level = level};
}

// The two texts go into `any`, since an atom needs just one of the two directions. The period
// falls back to 20 when the atom gives none.
consteval Row price_against(std::array<std::string_view, 2> test, std::string_view name) {
  const NamedMovingAverage& average = moving_average_named(name);
  return {.test = {.any = test},
          .form = Form::PriceAgainstSeries,
          .name = average.name,
          .series = average.function,
          .line = average.indicator,
          .period = 20};
}

// The default multiplier travels in `level`, and `lower` picks the side of the band for the
// evaluated and the compiled form alike.
constexpr Row price_against_band(std::array<std::string_view, 2> test, std::string_view name,
                                 BandFunction band, bool lower, std::uint64_t period,
                                 double multiplier) {
  return {.test = {.any = test},
          .form = Form::PriceAgainstBand,
          .name = name,
          .band = band,
          .lower = lower,
          .period = period,
          .level = multiplier};
}

// The catalogue in evaluation order; the order decides atoms that several rows
// recognise ("price > ema(20)" passes over the pair comparison of "ema" for lack
// of a second period and is decided by the price row).
constexpr Row kCatalogue[] = {
    {.test = {.all = {"rsi", "crosses above"}},
     .form = Form::LevelCross,
     .name = "rsi",
     .line = program::Indicator::Rsi,
     .level_indicator = with_period<rsi>,
     .up = true,
     .period = 14,
     .level = 35.0},
    {.test = {.all = {"rsi", "crosses below"}},
     .form = Form::LevelCross,
     .name = "rsi",
     .line = program::Indicator::Rsi,
     .level_indicator = with_period<rsi>,
     .up = false,
     .period = 14,
     .level = 35.0},
    pair_cross("sma", true),
    pair_cross("sma", false),
    pair_cross("ema", true),
    pair_cross("ema", false),
    pair_cross("rma", true),
    pair_cross("rma", false),
    price_cross("price crosses above ema", "ema", true),
    price_cross("price crosses below ema", "ema", false),
    price_cross("price crosses above rma", "rma", true),
    price_cross("price crosses below rma", "rma", false),
    price_cross("price crosses above wma", "wma", true, "vwma"),
    price_cross("price crosses below wma", "wma", false, "vwma"),
    pair_cross("wma", true, "vwma"),
    price_cross("price crosses above sma", "sma", true),
    price_cross("price crosses below sma", "sma", false),
    price_cross("price crosses above hma", "hma", true),
    price_cross("price crosses below hma", "hma", false),
    pair_cross("wma", false, "vwma"),
    pair_cross("hma", true),
    pair_cross("hma", false),
    pair_cross("alma", true),
    pair_cross("alma", false),
    price_cross("price crosses above alma", "alma", true),
    price_cross("price crosses below alma", "alma", false),
    pair_cross("vwma", true),
    pair_cross("vwma", false),
    price_cross("price crosses above vwma", "vwma", true),
    price_cross("price crosses below vwma", "vwma", false),
    pair_compare("ema"),
    pair_compare("sma", {"vwma", "crosses"}),
    pair_compare("rma"),
    pair_compare("wma", {"vwma"}),
    pair_compare("hma"),
    pair_compare("vwma"),
    pair_compare("alma"),
    level_compare("rsi", with_period<rsi>, program::Indicator::Rsi, 14, 35.0),
    level_compare("stoch", with_period<stochastic_k>, program::Indicator::Stochastic, 14, 20.0),
    level_compare("cci", with_period<cci>, program::Indicator::Cci, 20, -100.0),
    level_compare("roc", with_period<roc>, program::Indicator::Roc, 12, 0.0),
    level_compare("cmo", with_period<cmo>, program::Indicator::Cmo, 14, 0.0),
    level_compare("change", with_period<price_change>, program::Indicator::Change, 1, 0.0),
    level_compare("mom", with_period<price_change>, program::Indicator::Change, 1, 0.0),
    level_compare("wpr", with_period<williams_r>, program::Indicator::WilliamsR, 14, -80.0),
    {.test = {.all = {"dmi_plus", "dmi_minus"}, .any = kCompare},
     .form = Form::DirectionalLines,
     .name = "dmi_plus",
     .period = 14},
    level_compare("adx", adx_level, program::Indicator::Adx, 14, 25.0, Args::PeriodAndSmoothing),
    level_compare("mfi", with_period<mfi>, program::Indicator::Mfi, 14, 25.0),
    level_compare("obv", obv_level, program::Indicator::Obv, 0, 0.0, Args::None),
    {.test = {.all = {"macd", "signal"}}, .form = Form::MacdAgainstSignal, .name = "macd"},
    {.test = {.all = {"macd"}, .any = kCompare}, .form = Form::MacdAgainstLevel, .name = "macd"},
    price_against({"price > ema", "price < ema"}, "ema"),
    price_against({"price > rma", "price < rma"}, "rma"),
    price_against({"price > sma", "price < sma"}, "sma"),
    price_against({"price > vwma", "price < vwma"}, "vwma"),
    price_against({"price > wma", "price < wma"}, "wma"),
    price_against({"price > hma", "price < hma"}, "hma"),
    price_against({"price > alma", "price < alma"}, "alma"),
    {.test = {.any = {"volume > sma", "volume < sma"}},
     .form = Form::VolumeAgainstSma,
     .period = 20},
    price_against_band({"price > bb_upper", "price < bb_upper"}, "bb_upper", bollinger_band, false,
                       20, 2.0),
    price_against_band({"price > bb_lower", "price < bb_lower"}, "bb_lower", bollinger_band, true,
                       20, 2.0),
    price_against_band({"price > kc_upper", "price < kc_upper"}, "kc_upper", keltner_channel, false,
                       20, 1.5),
    price_against_band({"price > kc_lower", "price < kc_lower"}, "kc_lower", keltner_channel, true,
                       20, 1.5),
    price_against_band({"price > supertrend_upper", "price < supertrend_upper"}, "supertrend_upper",
                       supertrend_envelope, false, 10, 3.0),
    price_against_band({"price > supertrend_lower", "price < supertrend_lower"}, "supertrend_lower",
                       supertrend_envelope, true, 10, 3.0),
    {.test = {.any = {"price > psar", "price < psar"}}, .form = Form::PriceAgainstSar},
    {.test = {.any = {"price > linreg", "price < linreg"}},
     .form = Form::PriceAgainstLinreg,
     .period = 34},
    {.test = {.any = {"price > vwap", "price < vwap"}}, .form = Form::PriceAgainstVwap},
    {.test = {.all = {"prev_close", "atr("}, .any = {"price >", "price <"}},
     .form = Form::AtrBreakout,
     .name = "atr",
     .period = 14,
     .level = 1.0},
    {.test = {.all = {"candle_engulfing"}}, .form = Form::BullishEngulfing},
    {.test = {.all = {"candle_hammer"}}, .form = Form::Hammer},
    {.test = {.all = {"candle_doji"}}, .form = Form::Doji},
    level_compare("zscore", with_period<close_zscore>, program::Indicator::Zscore, 20, -2.0),
    {.test = {.all = {"price > donchian_high"}},
     .form = Form::PriceBeyondChannel,
     .name = "donchian_high",
     .series = donchian_high,
     .line = program::Indicator::DonchianHigh,
     .up = true,
     .period = 20},
    {.test = {.all = {"price < donchian_low"}},
     .form = Form::PriceBeyondChannel,
     .name = "donchian_low",
     .series = donchian_low,
     .line = program::Indicator::DonchianLow,
     .up = false,
     .period = 20},
};
// Pins the number of rows, so adding or removing one stops the build until this count is changed
// too. Moving a row is not caught here, although it can change which row decides an atom.
static_assert(std::size(kCatalogue) == 75);

// Fixed defaults of the multi-setting forms.
constexpr std::uint64_t kMacdFast = 12;
constexpr std::uint64_t kMacdSlow = 26;
constexpr std::uint64_t kMacdSignal = 9;
// The three SAR defaults are used together: they apply when psar_args_in() yields nothing, and
// otherwise all three values come from the atom.
constexpr double kSarStart = 0.02;
constexpr double kSarIncrement = 0.02;
constexpr double kSarMaximum = 0.2;
// Candle shapes below this size count as flat.
constexpr double kCandleEpsilon = std::numeric_limits<double>::epsilon();

// Rule A: "<" in the atom asks for first < second, anything else for first > second.
bool rule_a(std::string_view s, double first, double second) {
  // Both comparisons are strict, so equal values give false in either direction, and so does a NaN
  // on either side.
  return text::contains(s, "<") ? first < second : first > second;
}

// Rule B: ">" in the atom asks for v > level, anything else for v < level.
bool rule_b(std::string_view s, double v, double level) {
  // The sign tested first differs from rule A, which matters for an atom holding both signs: rule
  // A then reads "<" and rule B reads ">". The compiled versions keep the same preference.
  return text::contains(s, ">") ? v > level : v < level;
}

std::uint64_t first_period(std::string_view s, std::string_view name, std::uint64_t fallback) {
  const std::vector<std::uint64_t> periods = periods_in(s, name);
  return periods.empty() ? fallback : periods.front();
}

// Numbers after the second are ignored. With a fallback of 14, no numbers give 14 and 14, a lone
// 10 gives 10 and 10, and 10 with 20 gives 10 and 20.
Settings period_and_smoothing(std::string_view s, std::string_view name, std::uint64_t fallback) {
  const std::vector<std::uint64_t> args = indicator_args_in(s, name);
  if (args.empty()) return {fallback, fallback};
  if (args.size() == 1) return {args[0], args[0]};
  return {args[0], args[1]};
}

// Called by decide() and by the compiled level_indicator(), so both paths read a row's settings,
// and fall back to its default period, in the same way.
Settings level_settings(const Row& row, std::string_view s) {
  switch (row.args) {
    case Args::Period:
      return {first_period(s, row.name, row.period), 0};
    case Args::PeriodAndSmoothing:
      return period_and_smoothing(s, row.name, row.period);
    case Args::None:
      break;
  }
  return {};
}

// The earlier bar may sit exactly on the level, but the current bar must be strictly past it. With
// level 35, going up from 35 to 36 is a crossing and 34 to 35 is not; if the next bar reads 36,
// the crossing is reported there, so a touch is counted once and not lost.
bool crosses(bool up, double before, double level_before, double now, double level_now) {
  return up ? (before <= level_before && now > level_now)
            : (before >= level_before && now < level_now);
}

// The value of the row, or nullopt when the row's requirements are not met and
// the search goes on.
std::optional<bool> decide(const Row& row, std::string_view s, Bars bars, std::size_t i) {
  // Read before the form is known, so i must index an existing bar for every row.
  const double close = bars[i].close;
  switch (row.form) {
    case Form::LevelCross: {
      // Bar 0 has no earlier bar to compare with. The answer is false and not nullopt, so the
      // search ends here.
      if (i == 0) return false;
      const Settings settings = level_settings(row, s);
      // A number found in the atom replaces the row's default, and the same level is applied to
      // both bars.
      const double level = last_number(s).value_or(row.level);
      const double before = row.level_indicator(bars, i - 1, settings);
      const double now = row.level_indicator(bars, i, settings);
      return crosses(row.up, before, level, now, level);
    }
    case Form::PairCross: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      // Here bar 0 passes the atom on instead of answering false, and so does an atom with fewer
      // than two periods. The compiled form checks the periods alone, because it covers bars from
      // 1 onward.
      if (periods.size() < 2 || i == 0) return std::nullopt;
      const double a_before = row.series(bars, i - 1, periods[0]);
      const double b_before = row.series(bars, i - 1, periods[1]);
      const double a_now = row.series(bars, i, periods[0]);
      const double b_now = row.series(bars, i, periods[1]);
      return crosses(row.up, a_before, b_before, a_now, b_now);
    }
    case Form::PriceCross: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      if (periods.empty()) return std::nullopt;
      return price_crosses_ma(bars, i, periods.front(), row.series, row.up);
    }
    case Form::PairCompare: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      if (periods.size() < 2) return std::nullopt;
      const double a = row.series(bars, i, periods[0]);
      const double b = row.series(bars, i, periods[1]);
      return rule_a(s, a, b);
    }
    case Form::LevelCompare: {
      // This form yields an answer whatever the atom's numbers are, so once such a row recognises
      // an atom no later row is tried. A new row whose text also contains one of these short names
      // and a sign has to stand before it.
      const double v = row.level_indicator(bars, i, level_settings(row, s));
      return rule_b(s, v, last_number(s).value_or(row.level));
    }
    case Form::DirectionalLines: {
      const Settings settings = period_and_smoothing(s, row.name, row.period);
      // Both lines are computed with the settings read after the row's name, "dmi_plus"; numbers
      // given after "dmi_minus" are not looked up separately.
      const double plus = directional_index(bars, i, settings.period, settings.smoothing, true);
      const double minus = directional_index(bars, i, settings.period, settings.smoothing, false);
      return rule_a(s, plus, minus);
    }
    case Form::MacdAgainstSignal: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      // Each missing period falls back on its own: periods 8 and 21 give fast 8, slow 21 and
      // signal 9, while 8 alone gives 8, 26 and 9.
      const std::uint64_t fast = periods.size() > 0 ? periods[0] : kMacdFast;
      const std::uint64_t slow = periods.size() > 1 ? periods[1] : kMacdSlow;
      const std::uint64_t signal = periods.size() > 2 ? periods[2] : kMacdSignal;
      const double line = macd_line(bars, i, fast, slow);
      const double signal_line = macd_signal_line(bars, i, fast, slow, signal);
      return rule_a(s, line, signal_line);
    }
    case Form::MacdAgainstLevel: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      const std::uint64_t fast = periods.size() > 0 ? periods[0] : kMacdFast;
      const std::uint64_t slow = periods.size() > 1 ? periods[1] : kMacdSlow;
      const double line = macd_line(bars, i, fast, slow);
      // Atoms that also contain "signal" do not get this far: the preceding MACD row takes them
      // and answers in every case. What remains is compared with the number in the atom, or with
      // zero.
      return rule_a(s, line, last_number(s).value_or(0.0));
    }
    case Form::PriceAgainstSeries:
      return rule_a(s, close, row.series(bars, i, first_period(s, row.name, row.period)));
    case Form::VolumeAgainstSma: {
      // This row has no name, so the period comes from a reader of its own. The earlier "sma" pair
      // comparison can recognise the same atom and leaves it for this row when it finds fewer than
      // two periods.
      const std::uint64_t p = volume_sma_period_in(s).value_or(row.period);
      return rule_a(s, bars[i].volume, volume_sma(bars, i, p));
    }
    case Form::PriceAgainstBand: {
      // Period and multiplier are taken as a pair: either both come from the atom or both are the
      // row's defaults, such as 20 and 2.0 for the Bollinger rows.
      const auto args = band_args_in(s, row.name);
      const std::uint64_t p = args ? args->first : row.period;
      const double k = args ? args->second : row.level;
      return rule_a(s, close, row.band(bars, i, p, row.lower, k));
    }
    case Form::PriceAgainstSar: {
      const auto args = psar_args_in(s);
      const double start = args ? std::get<0>(*args) : kSarStart;
      const double increment = args ? std::get<1>(*args) : kSarIncrement;
      const double maximum = args ? std::get<2>(*args) : kSarMaximum;
      return rule_a(s, close, parabolic_sar(bars, i, start, increment, maximum));
    }
    case Form::PriceAgainstLinreg: {
      const auto args = linreg_args_in(s);
      const std::uint64_t p = args ? args->first : row.period;
      const std::uint64_t offset = args ? args->second : 0;
      return rule_a(s, close, linreg(bars, i, p, offset));
    }
    case Form::PriceAgainstVwap:
      return rule_a(s, close, vwap(bars, i));
    case Form::AtrBreakout: {
      // Bar 0 uses its own close as the previous one, which keeps the index in range; with a reach
      // of zero or more it cannot then break out in either direction.
      const double prev = i == 0 ? bars[0].close : bars[i - 1].close;
      const double a = atr(bars, i, first_period(s, row.name, row.period));
      const double k = atr_multiplier_in(s).value_or(row.level);
      // With a previous close of 100, an ATR of 2 and a multiplier of 1.5 the reach is 3, so
      // "price >" needs a close above 103 and "price <" one below 97.
      const double reach = k * a;
      if (text::contains(s, "price <")) return close < prev - reach;
      return close > prev + reach;
    }
    case Form::BullishEngulfing: {
      if (i == 0) return false;
      const Bar& before = bars[i - 1];
      const Bar& now = bars[i];
      // A falling bar followed by a rising one whose body covers the earlier body, with equal ends
      // allowed. A bar from 10 down to 8 followed by one from 8 up to 10 qualifies; wicks play no
      // part.
      return before.open > before.close && now.close > now.open && now.open <= before.close &&
             now.close >= before.open;
    }
    case Form::Hammer: {
      const Bar& bar = bars[i];
      const double range = bar.high - bar.low;
      // Written as a negated comparison so that a NaN range is turned away along with a flat one.
      if (!(range > kCandleEpsilon)) return false;
      const double body = std::fabs(bar.close - bar.open);
      // A bar without a body must be refused here, since a zero body would make the lower-shadow
      // test below pass for any lower shadow, even none.
      if (!(body > kCandleEpsilon)) return false;
      const double lower_shadow = std::min(bar.open, bar.close) - bar.low;
      const double upper_shadow = bar.high - std::max(bar.open, bar.close);
      // Open 10, close 11, low 8 and high 11.5 give a body of 1, a lower shadow of 2 and an upper
      // shadow of 0.5, which is a hammer. Swapping open and close changes nothing, so the bar's
      // direction does not matter.
      return lower_shadow >= 2.0 * body && upper_shadow <= body;
    }
    case Form::Doji: {
      const Bar& bar = bars[i];
      const double range = bar.high - bar.low;
      // Without this check a bar with no range would count as a doji, because the test below would
      // compare 0 >= 0.
      if (!(range > kCandleEpsilon)) return false;
      return 0.1 * range >= std::fabs(bar.close - bar.open);
    }
    case Form::PriceBeyondChannel: {
      const double line = row.series(bars, i, first_period(s, row.name, row.period));
      return row.up ? close > line : close < line;
    }
  }
  // Each case above returns, so this is reached only by a value that is none of the enumerators.
  return std::nullopt;
}

namespace compiled {

using program::Indicator;
using program::Operand;

// Compiled counterpart of calling row.series with period p. The channel rows use it too, because
// their `line` holds the Donchian indicator.
Operand average(const Row& row, std::uint64_t p) {
  return program::of(program::series(row.line, p));
}

// A setting the row does not read is 0, so that atoms reading the same values
// share one series.
Operand level_indicator(const Row& row, std::string_view s) {
  const Settings settings = level_settings(row, s);
  return program::of(program::series(row.line, settings.period, settings.smoothing));
}

Operand close() { return program::of(program::series(Indicator::Close)); }

// Rule A as a comparison: "<" in the atom asks for first < second.
program::Atom rule_a(std::string_view s, Operand first, Operand second) {
  // first < second is built as second > first, so one kind of comparison serves both directions
  // and equal values still fail.
  if (text::contains(s, "<")) return program::greater(std::move(second), std::move(first));
  return program::greater(std::move(first), std::move(second));
}

// Rule B: ">" in the atom asks for v > level.
program::Atom rule_b(std::string_view s, Operand v, double level) {
  if (text::contains(s, ">")) return program::greater(std::move(v), program::number(level));
  return program::greater(program::number(level), std::move(v));
}

// A downward crossing is the upward one with the operands swapped: a_before >= b_before and a_now
// < b_now says the same as b rising through a. This keeps the edge rule of crosses(), where the
// earlier bar may touch and the current bar must be past.
program::Atom crossing(bool up, Operand a, Operand b) {
  return up ? program::cross_up(std::move(a), std::move(b))
            : program::cross_up(std::move(b), std::move(a));
}

// Tells the bands apart by comparing function pointers. Any function other than the first two
// becomes Supertrend, so a new band function in the table needs a branch of its own here.
Indicator band_indicator(BandFunction f) {
  if (f == bollinger_band) return Indicator::Bollinger;
  if (f == keltner_channel) return Indicator::Keltner;
  return Indicator::Supertrend;
}

// What decide() computes for bars i >= 1, or nullopt where it passes the atom on.
std::optional<program::Atom> compile(const Row& row, std::string_view s) {
  switch (row.form) {
    case Form::LevelCross:
      return crossing(row.up, level_indicator(row, s),
                      program::number(last_number(s).value_or(row.level)));
    case Form::PairCross: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      // Must pass on exactly the atoms that decide() passes on for lack of periods, or the two
      // paths would settle on different rows.
      if (periods.size() < 2) return std::nullopt;
      return crossing(row.up, average(row, periods[0]), average(row, periods[1]));
    }
    case Form::PriceCross: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      if (periods.empty()) return std::nullopt;
      return crossing(row.up, close(), average(row, periods.front()));
    }
    case Form::PairCompare: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      if (periods.size() < 2) return std::nullopt;
      return rule_a(s, average(row, periods[0]), average(row, periods[1]));
    }
    case Form::LevelCompare:
      return rule_b(s, level_indicator(row, s), last_number(s).value_or(row.level));
    case Form::DirectionalLines: {
      const Settings settings = period_and_smoothing(s, row.name, row.period);
      return rule_a(
          s, program::of(program::series(Indicator::PlusDi, settings.period, settings.smoothing)),
          program::of(program::series(Indicator::MinusDi, settings.period, settings.smoothing)));
    }
    case Form::MacdAgainstSignal: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      const std::uint64_t fast = periods.size() > 0 ? periods[0] : kMacdFast;
      const std::uint64_t slow = periods.size() > 1 ? periods[1] : kMacdSlow;
      const std::uint64_t signal = periods.size() > 2 ? periods[2] : kMacdSignal;
      return rule_a(s, program::of(program::series(Indicator::MacdLine, fast, slow)),
                    program::of(program::series(Indicator::MacdSignal, fast, slow, signal)));
    }
    case Form::MacdAgainstLevel: {
      const std::vector<std::uint64_t> periods = periods_in(s, row.name);
      const std::uint64_t fast = periods.size() > 0 ? periods[0] : kMacdFast;
      const std::uint64_t slow = periods.size() > 1 ? periods[1] : kMacdSlow;
      return rule_a(s, program::of(program::series(Indicator::MacdLine, fast, slow)),
                    program::number(last_number(s).value_or(0.0)));
    }
    case Form::PriceAgainstSeries:
      return rule_a(s, close(), average(row, first_period(s, row.name, row.period)));
    case Form::VolumeAgainstSma: {
      const std::uint64_t p = volume_sma_period_in(s).value_or(row.period);
      return rule_a(s, program::of(program::series(Indicator::Volume)),
                    program::of(program::series(Indicator::VolumeSma, p)));
    }
    case Form::PriceAgainstBand: {
      const auto args = band_args_in(s, row.name);
      const std::uint64_t p = args ? args->first : row.period;
      const double k = args ? args->second : row.level;
      // The side of the band is encoded as the second integer setting, 1 for lower and 0 for
      // upper, and the multiplier is passed as a real.
      return rule_a(s, close(),
                    program::of(program::series_with_reals(band_indicator(row.band), p,
                                                           row.lower ? 1 : 0, k)));
    }
    case Form::PriceAgainstSar: {
      const auto args = psar_args_in(s);
      const double start = args ? std::get<0>(*args) : kSarStart;
      const double increment = args ? std::get<1>(*args) : kSarIncrement;
      const double maximum = args ? std::get<2>(*args) : kSarMaximum;
      // The SAR has no periods, so both integer settings are 0 and its three values go in as
      // reals.
      return rule_a(
          s, close(),
          program::of(program::series_with_reals(Indicator::Sar, 0, 0, start, increment, maximum)));
    }
    case Form::PriceAgainstLinreg: {
      const auto args = linreg_args_in(s);
      const std::uint64_t p = args ? args->first : row.period;
      const std::uint64_t offset = args ? args->second : 0;
      return rule_a(s, close(), program::of(program::series(Indicator::Linreg, p, offset)));
    }
    case Form::PriceAgainstVwap:
      return rule_a(s, close(), program::of(program::series(Indicator::Vwap)));
    case Form::AtrBreakout: {
      const std::uint64_t p = first_period(s, row.name, row.period);
      const double k = atr_multiplier_in(s).value_or(row.level);
      // The previous close and the ATR reach are folded into one breakout series per direction, so
      // the atom becomes a single comparison with the close. Period and multiplier are settings of
      // that series.
      if (text::contains(s, "price <")) {
        return program::greater(
            program::of(program::series_with_reals(Indicator::BreakoutLower, p, 0, k)), close());
      }
      return program::greater(
          close(), program::of(program::series_with_reals(Indicator::BreakoutUpper, p, 0, k)));
    }
    case Form::BullishEngulfing:
      // Candle patterns become series compared with zero, so the atom holds on the bars where the
      // pattern's series is positive. The hammer and doji cases work the same way.
      return program::greater(program::of(program::series(Indicator::BullishEngulfing)),
                              program::number(0.0));
    case Form::Hammer:
      return program::greater(program::of(program::series(Indicator::Hammer)),
                              program::number(0.0));
    case Form::Doji:
      return program::greater(program::of(program::series(Indicator::Doji)), program::number(0.0));
    case Form::PriceBeyondChannel: {
      const Operand line = average(row, first_period(s, row.name, row.period));
      return row.up ? program::greater(close(), line) : program::greater(line, close());
    }
  }
  return std::nullopt;
}

}  // namespace compiled

// ---------------------------------------------------------------------------
// The catalogue as tools see it: names of the forms, the defaults a row falls
// back to, and which of them an atom leaves in force. Computed from the rows and
// readers above; never consulted by evaluation.
namespace view {

std::string_view form_name(const Row& row) {
  switch (row.form) {
    case Form::LevelCross:
      return row.up ? "level crossing up" : "level crossing down";
    case Form::PairCross:
      return row.up ? "pair crossing up" : "pair crossing down";
    case Form::PriceCross:
      return row.up ? "price crossing up" : "price crossing down";
    case Form::PairCompare:
      return "pair comparison";
    case Form::LevelCompare:
      return "level comparison";
    case Form::DirectionalLines:
      return "line comparison (+DI against -DI)";
    case Form::MacdAgainstSignal:
      return "line comparison (MACD against its signal)";
    case Form::MacdAgainstLevel:
      return "MACD against a level";
    case Form::PriceAgainstSeries:
    case Form::PriceAgainstBand:
    case Form::PriceAgainstSar:
    case Form::PriceAgainstLinreg:
    case Form::PriceAgainstVwap:
      return "price against a line";
    case Form::VolumeAgainstSma:
      return "volume against its average";
    case Form::AtrBreakout:
      return "ATR breakout";
    case Form::BullishEngulfing:
      return "bullish engulfing";
    case Form::Hammer:
      return "hammer";
    case Form::Doji:
      return "doji";
    case Form::PriceBeyondChannel:
      return row.up ? "price above the channel" : "price below the channel";
  }
  return {};
}

std::string_view needs(const Row& row) {
  switch (row.form) {
    case Form::PairCross:
    case Form::PairCompare:
      return "two single-number periods";
    case Form::PriceCross:
      return "one single-number period";
    default:
      return {};
  }
}

std::string number_text(double v) {
  std::string t = std::to_string(v);
  while (t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) {
    const bool dot = t.back() == '.';
    t.pop_back();
    if (dot) break;
  }
  return t;
}

std::string count_text(std::uint64_t v) { return std::to_string(v); }

// The settings a row reads, each with its default, in reading order.
struct Setting {
  std::string label;
  std::string fallback;
  bool defaulted = false;  // for one atom: the atom gives no value for it
};

std::vector<Setting> settings_of(const Row& row, std::string_view s) {
  std::vector<Setting> out;
  const auto add = [&](std::string label, std::string fallback, bool defaulted) {
    out.push_back({std::move(label), std::move(fallback), defaulted});
  };
  const bool no_level = !last_number(s).has_value();
  switch (row.form) {
    case Form::LevelCross:
      add("period", count_text(row.period), periods_in(s, row.name).empty());
      add("level", number_text(row.level), no_level);
      break;
    case Form::LevelCompare:
      if (row.args == Args::Period) {
        add("period", count_text(row.period), periods_in(s, row.name).empty());
      } else if (row.args == Args::PeriodAndSmoothing) {
        const std::size_t given = indicator_args_in(s, row.name).size();
        add("period", count_text(row.period), given == 0);
        add("smoothing", given == 1 ? "the period" : count_text(row.period), given < 2);
      }
      add("level", number_text(row.level), no_level);
      break;
    case Form::DirectionalLines: {
      const std::size_t given = indicator_args_in(s, row.name).size();
      add("period", count_text(row.period), given == 0);
      add("smoothing", given == 1 ? "the period" : count_text(row.period), given < 2);
      break;
    }
    case Form::MacdAgainstSignal: {
      const std::size_t given = periods_in(s, row.name).size();
      add("fast", count_text(kMacdFast), given < 1);
      add("slow", count_text(kMacdSlow), given < 2);
      add("signal", count_text(kMacdSignal), given < 3);
      break;
    }
    case Form::MacdAgainstLevel: {
      const std::size_t given = periods_in(s, row.name).size();
      add("fast", count_text(kMacdFast), given < 1);
      add("slow", count_text(kMacdSlow), given < 2);
      add("level", "0", no_level);
      break;
    }
    case Form::PriceAgainstSeries:
    case Form::PriceBeyondChannel:
      add("period", count_text(row.period), periods_in(s, row.name).empty());
      break;
    case Form::VolumeAgainstSma:
      add("period", count_text(row.period), !volume_sma_period_in(s).has_value());
      break;
    case Form::PriceAgainstBand: {
      const bool absent = !band_args_in(s, row.name).has_value();
      add("period", count_text(row.period), absent);
      add("multiplier", number_text(row.level), absent);
      break;
    }
    case Form::PriceAgainstSar: {
      const bool absent = !psar_args_in(s).has_value();
      add("start", number_text(kSarStart), absent);
      add("increment", number_text(kSarIncrement), absent);
      add("maximum", number_text(kSarMaximum), absent);
      break;
    }
    case Form::PriceAgainstLinreg: {
      const auto args = linreg_args_in(s);
      add("period", count_text(row.period), !args.has_value());
      add("offset", "0", !args.has_value());
      break;
    }
    case Form::AtrBreakout:
      add("period", count_text(row.period), periods_in(s, row.name).empty());
      add("multiplier", number_text(row.level), !atr_multiplier_in(s).has_value());
      break;
    case Form::PairCross:
    case Form::PriceCross:
    case Form::PairCompare:
    case Form::PriceAgainstVwap:
    case Form::BullishEngulfing:
    case Form::Hammer:
    case Form::Doji:
      break;
  }
  return out;
}

// The sign the row decides by, as rule A, rule B and the fixed sides read it.
char comparison(const Row& row, std::string_view s) {
  switch (row.form) {
    case Form::LevelCompare:
      return text::contains(s, ">") ? '>' : '<';
    case Form::PairCompare:
    case Form::DirectionalLines:
    case Form::MacdAgainstSignal:
    case Form::MacdAgainstLevel:
    case Form::PriceAgainstSeries:
    case Form::VolumeAgainstSma:
    case Form::PriceAgainstBand:
    case Form::PriceAgainstSar:
    case Form::PriceAgainstLinreg:
    case Form::PriceAgainstVwap:
      return text::contains(s, "<") ? '<' : '>';
    case Form::AtrBreakout:
      return text::contains(s, "price <") ? '<' : '>';
    case Form::PriceBeyondChannel:
      return row.up ? '>' : '<';
    default:
      return 0;
  }
}

std::vector<std::string_view> given(const std::array<std::string_view, 2>& texts) {
  std::vector<std::string_view> out;
  for (std::string_view t : texts) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::string count_of(std::uint64_t v) { return std::to_string(v); }

// An atom the row decides, written with the row's default settings.
std::string example(const Row& row) {
  const std::string name(row.name);
  const std::string direction = row.up ? "crosses above" : "crosses below";
  const std::string first_any = row.test.any[0].empty() ? "" : std::string(row.test.any[0]);
  switch (row.form) {
    case Form::LevelCross:
      return name + "(" + count_of(row.period) + ") " + direction + " " + number_text(row.level);
    case Form::PairCross:
      return name + "(12) " + direction + " " + name + "(26)";
    case Form::PriceCross:
      return std::string(row.test.all[0]) + "(20)";
    case Form::PairCompare:
      return name + "(12) > " + name + "(26)";
    case Form::LevelCompare:
      if (row.args == Args::None) return name + " > " + number_text(row.level);
      return name + "(" + count_of(row.period) + ") < " + number_text(row.level);
    case Form::DirectionalLines:
      return "dmi_plus(14) > dmi_minus(14)";
    case Form::MacdAgainstSignal:
      return "macd(12, 26, 9) > signal";
    case Form::MacdAgainstLevel:
      return "macd(12, 26) > 0";
    case Form::PriceAgainstSeries:
      return first_any + "(" + count_of(row.period) + ")";
    case Form::VolumeAgainstSma:
      return "volume > sma(volume, " + count_of(row.period) + ")";
    case Form::PriceAgainstBand:
      return first_any + "(" + count_of(row.period) + ", " + number_text(row.level) + ")";
    case Form::PriceAgainstSar:
      return first_any + "(" + number_text(kSarStart) + ", " + number_text(kSarIncrement) + ", " +
             number_text(kSarMaximum) + ")";
    case Form::PriceAgainstLinreg:
      return first_any + "(" + count_of(row.period) + ", 0)";
    case Form::PriceAgainstVwap:
      return first_any;
    case Form::AtrBreakout:
      return "price > prev_close + atr(" + count_of(row.period) + ") * 1.5";
    case Form::BullishEngulfing:
    case Form::Hammer:
    case Form::Doji:
      return std::string(row.test.all[0]);
    case Form::PriceBeyondChannel:
      return std::string(row.test.all[0]) + "(" + count_of(row.period) + ")";
  }
  return {};
}

}  // namespace view
}  // namespace

// `lowered` must already be in lower case, because the row texts are lower-case literals and
// matching is exact. Text that no row decides gives false.
bool eval_catalogue(std::string_view lowered, Bars bars, std::size_t i) {
  for (const Row& row : kCatalogue) {
    if (!row.test.holds(lowered)) continue;
    // Tests whether there is an answer, not whether it is true: a row that answers false also ends
    // the search, and only nullopt lets it continue.
    if (const std::optional<bool> value = decide(row, lowered, bars, i)) return *value;
  }
  return false;
}

// Reads the text once and takes no bar, so the resulting atom can serve all bars from 1 onward.
// Text that no row compiles becomes never(), the counterpart of the false from eval_catalogue().
program::Atom compile_catalogue(std::string_view lowered) {
  for (const Row& row : kCatalogue) {
    if (!row.test.holds(lowered)) continue;
    if (std::optional<program::Atom> atom = compiled::compile(row, lowered)) return *atom;
  }
  return program::never();
}

}  // namespace tilvarscript_cuda_engine::cpu

namespace tilvarscript_cuda_engine::cpu {

std::vector<CatalogueRowView> catalogue_rows() {
  std::vector<CatalogueRowView> rows;
  std::size_t number = 0;
  for (const Row& row : kCatalogue) {
    CatalogueRowView v;
    v.number = ++number;
    v.form = view::form_name(row);
    v.name = row.name;
    v.all = view::given(row.test.all);
    v.none = view::given(row.test.none);
    v.any = view::given(row.test.any);
    v.needs = view::needs(row);
    v.example = view::example(row);
    for (const view::Setting& setting : view::settings_of(row, "")) {
      if (!v.defaults.empty()) v.defaults += ", ";
      v.defaults += setting.label + " " + setting.fallback;
    }
    rows.push_back(std::move(v));
  }
  return rows;
}

AtomReading read_atom(std::string_view atom) {
  AtomReading reading;
  const std::string lowered = text::ascii_lower(leading_connector(atom).second);
  if (text::contains(lowered, "external(")) {
    reading.external = true;
    return reading;
  }
  std::size_t number = 0;
  for (const Row& row : kCatalogue) {
    ++number;
    if (!row.test.holds(lowered)) continue;
    if (!compiled::compile(row, lowered)) {
      reading.passed_over.push_back(number);
      continue;
    }
    reading.row = number;
    reading.form = view::form_name(row);
    reading.name = row.name;
    reading.comparison = view::comparison(row, lowered);
    reading.call_written =
        !row.name.empty() && text::contains(lowered, std::string(row.name) + "(");
    for (const view::Setting& setting : view::settings_of(row, lowered)) {
      if (setting.defaulted) reading.defaults.push_back(setting.label + " " + setting.fallback);
    }
    break;
  }
  return reading;
}

}  // namespace tilvarscript_cuda_engine::cpu
