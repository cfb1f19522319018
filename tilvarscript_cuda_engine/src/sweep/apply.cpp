// Applying a parameter set to a plan: exit fields, declared defaults and the
// purely textual rewriting of condition lines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine {
namespace {

using sweep_detail::integer_text;
using sweep_detail::integer_value;

// ---------------------------------------------------------------------------
// The rewrite table, in canonical-table order.

enum class RewriteKind : std::uint8_t {
  Period,         // replace_indicator_period, `n` the occurrence
  Argument,       // replace_indicator_arg(_float), `n` the argument position
  LessThan,       // replace_rhs_number with '<'
  GreaterThan,    // replace_rhs_number with '>'
  Multiplier,     // the number after the last " * "
  VolumeAverage,  // the period of "sma(volume,"
};

struct Rewrite {
  RewriteKind kind;
  std::string call;  // the indicator lowered, with "(": "sma("
  std::uint8_t n = 0;
};

struct Row {
  std::size_t param;  // canonical index
  bool integer;
  std::vector<Rewrite> rewrites;
};

std::size_t index_of(std::string_view canonical) {
  // Every name used below is canonical.
  return sweep_detail::canonical_index(canonical).value_or(0);
}

std::string call_of(std::string_view indicator) { return text::ascii_lower(indicator) + "("; }

Rewrite period(std::string_view indicator, std::uint8_t occurrence) {
  return {RewriteKind::Period, call_of(indicator), occurrence};
}
Rewrite argument(std::string_view indicator, std::uint8_t position) {
  return {RewriteKind::Argument, call_of(indicator), position};
}
Rewrite less_than() { return {RewriteKind::LessThan, {}, 0}; }
Rewrite greater_than() { return {RewriteKind::GreaterThan, {}, 0}; }

// fLength, fThreshold, fLowerThreshold, fUpperThreshold of one oscillator.
void add_oscillator(std::vector<Row>& rows, std::string_view family, std::string_view indicator) {
  const std::string f(family);
  rows.push_back({index_of(f + "Length"), true, {period(indicator, 0)}});
  rows.push_back({index_of(f + "Threshold"), false, {less_than(), greater_than()}});
  rows.push_back({index_of(f + "LowerThreshold"), false, {less_than()}});
  rows.push_back({index_of(f + "UpperThreshold"), false, {greater_than()}});
}

const std::vector<Row>& rewrite_table() {
  static const std::vector<Row> table = [] {
    constexpr std::array<std::string_view, 7> kAverages = {"SMA",  "EMA",  "WMA", "HMA",
                                                           "ALMA", "VWMA", "RMA"};
    std::vector<Row> rows;
    Row fast{index_of("fast"), true, {}};
    Row slow{index_of("slow"), true, {}};
    for (std::string_view avg : kAverages) {
      fast.rewrites.push_back(period(avg, 0));
      slow.rewrites.push_back(period(avg, 1));
    }
    rows.push_back(fast);
    rows.push_back(slow);
    rows.push_back({index_of("smaLength"), true, {period("SMA", 0)}});
    rows.push_back({index_of("emaLength"), true, {period("EMA", 0)}});
    rows.push_back({index_of("rmaLength"), true, {period("RMA", 0)}});
    add_oscillator(rows, "rsi", "RSI");
    add_oscillator(rows, "stoch", "STOCH");
    add_oscillator(rows, "cci", "CCI");
    add_oscillator(rows, "roc", "ROC");
    add_oscillator(rows, "cmo", "CMO");
    add_oscillator(rows, "change", "CHANGE");
    add_oscillator(rows, "mom", "MOM");
    add_oscillator(rows, "wpr", "WPR");
    rows.push_back({index_of("williamsLength"), true, {period("WPR", 0)}});
    rows.push_back({index_of("williamsThreshold"), false, {less_than(), greater_than()}});
    rows.push_back({index_of("adxLength"),
                    true,
                    {argument("ADX", 0), argument("DMI_PLUS", 0), argument("DMI_MINUS", 0)}});
    rows.push_back({index_of("adxSmoothing"),
                    true,
                    {argument("ADX", 1), argument("DMI_PLUS", 1), argument("DMI_MINUS", 1)}});
    rows.push_back({index_of("adxThreshold"), false, {less_than(), greater_than()}});
    add_oscillator(rows, "mfi", "MFI");
    rows.push_back({index_of("obvThreshold"), false, {less_than(), greater_than()}});
    rows.push_back({index_of("obvLowerThreshold"), false, {less_than()}});
    rows.push_back({index_of("obvUpperThreshold"), false, {greater_than()}});
    rows.push_back({index_of("wmaLength"), true, {period("WMA", 0)}});
    rows.push_back({index_of("hmaLength"), true, {period("HMA", 0)}});
    rows.push_back({index_of("almaLength"), true, {period("ALMA", 0)}});
    rows.push_back({index_of("vwmaLength"), true, {period("VWMA", 0)}});
    rows.push_back({index_of("macdFast"), true, {argument("MACD", 0)}});
    rows.push_back({index_of("macdSlow"), true, {argument("MACD", 1)}});
    rows.push_back({index_of("macdSignal"), true, {argument("MACD", 2)}});
    rows.push_back(
        {index_of("bbLength"), true, {argument("BB_LOWER", 0), argument("BB_UPPER", 0)}});
    rows.push_back(
        {index_of("bbMultiplier"), false, {argument("BB_LOWER", 1), argument("BB_UPPER", 1)}});
    rows.push_back(
        {index_of("keltnerLength"), true, {argument("KC_LOWER", 0), argument("KC_UPPER", 0)}});
    rows.push_back(
        {index_of("keltnerMultiplier"), false, {argument("KC_LOWER", 1), argument("KC_UPPER", 1)}});
    rows.push_back({index_of("supertrendLength"),
                    true,
                    {argument("SUPERTREND_LOWER", 0), argument("SUPERTREND_UPPER", 0)}});
    rows.push_back({index_of("supertrendMultiplier"),
                    false,
                    {argument("SUPERTREND_LOWER", 1), argument("SUPERTREND_UPPER", 1)}});
    rows.push_back({index_of("sarStart"), false, {argument("PSAR", 0)}});
    rows.push_back({index_of("sarIncrement"), false, {argument("PSAR", 1)}});
    rows.push_back({index_of("sarMax"), false, {argument("PSAR", 2)}});
    rows.push_back({index_of("linregLength"), true, {argument("LINREG", 0)}});
    rows.push_back({index_of("linregOffset"), true, {argument("LINREG", 1)}});
    rows.push_back({index_of("atrLength"), true, {period("ATR", 0)}});
    rows.push_back({index_of("atrMultiplier"), false, {{RewriteKind::Multiplier, {}, 0}}});
    rows.push_back({index_of("volumeLength"), true, {{RewriteKind::VolumeAverage, {}, 0}}});
    rows.push_back(
        {index_of("channelLength"), true, {period("DONCHIAN_HIGH", 0), period("DONCHIAN_LOW", 0)}});
    return rows;
  }();
  return table;
}

// The set's value for every canonical name, looked up once per set.
using ResolvedSet = std::array<std::optional<double>, sweep_detail::kCanonicalCount>;

ResolvedSet resolve(const ParamSet& set) {
  ResolvedSet resolved;
  for (std::size_t i = 0; i < sweep_detail::kCanonicalCount; ++i) {
    resolved[i] = sweep_detail::find_param(set, sweep_detail::kCanonicalNames[i]);
  }
  return resolved;
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t number_run_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_number_char(text[from])) ++from;
  return from;
}

// ---------------------------------------------------------------------------
// Each rewrite locates the text it replaces: [from, to) of the line becomes the
// replacement. The finders take the line and its ASCII-lowered copy (same
// length, so positions agree); a line is lowered again only when it changed.

struct Edit {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string replacement;
};

std::optional<Edit> period_edit(std::string_view text, std::string_view lowered,
                                std::string_view call, std::uint64_t occurrence,
                                std::string_view replacement) {
  // The search is a plain substring search, so "wma(" also matches inside
  // "vwma(" and a WMA parameter counts and rewrites VWMA calls. The rewriting
  // has always worked this way and stored contracts may depend on it.
  std::uint64_t counted = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = lowered.find(call, pos);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + call.size();
    const std::size_t close = text.find(')', from);
    if (close == std::string_view::npos) return std::nullopt;
    // Calls with several arguments are neither rewritten nor counted.
    if (text.substr(from, close - from).find(',') == std::string_view::npos) {
      if (counted == occurrence) return Edit{from, close, std::string(replacement)};
      ++counted;
    }
    pos = close + 1;
  }
}

// Argument `position` of the first call; the arguments are re-joined with ","
// and no spaces.
std::optional<Edit> argument_edit(std::string_view text, std::string_view lowered,
                                  std::string_view call, std::size_t position,
                                  std::string_view replacement) {
  const std::size_t at = lowered.find(call);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + call.size();
  const std::size_t close = text.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;

  std::vector<std::string_view> pieces;
  const std::string_view args = text.substr(from, close - from);
  std::size_t piece_start = 0;
  for (std::size_t i = 0; i <= args.size(); ++i) {
    if (i == args.size() || args[i] == ',') {
      pieces.push_back(text::trim(args.substr(piece_start, i - piece_start)));
      piece_start = i + 1;
    }
  }
  if (position >= pieces.size()) return std::nullopt;
  Edit edit{from, close, {}};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) edit.replacement.push_back(',');
    edit.replacement.append(i == position ? replacement : pieces[i]);
  }
  return edit;
}

// The number after the first `comparison` that is followed by one.
std::optional<Edit> threshold_edit(std::string_view text, char comparison,
                                   std::string_view replacement) {
  std::size_t search_from = 0;
  while (true) {
    const std::size_t at = text.find(comparison, search_from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t from = at + 1;
    while (from < text.size() && is_ascii_space(text[from])) ++from;
    const std::size_t to = number_run_end(text, from);
    if (to > from) return Edit{from, to, std::string(replacement)};
    search_from = at + 1;
  }
}

// The number right after the last " * ".
std::optional<Edit> multiplier_edit(std::string_view text, std::string_view replacement) {
  const std::size_t star = text.rfind(" * ");
  if (star == std::string_view::npos) return std::nullopt;
  const std::size_t from = star + 3;
  const std::size_t to = number_run_end(text, from);
  if (to == from) return std::nullopt;
  return Edit{from, to, std::string(replacement)};
}

// "sma(volume,<period>)": only this exact spelling, in any case.
std::optional<Edit> volume_average_edit(std::string_view text, std::string_view lowered,
                                        std::string_view replacement) {
  constexpr std::string_view kCall = "sma(volume,";
  const std::size_t at = lowered.find(kCall);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kCall.size();
  const std::size_t close = text.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  return Edit{from, close, std::string(replacement)};
}

std::string spliced(std::string_view text, const Edit& edit) {
  std::string out;
  out.reserve(text.size() - (edit.to - edit.from) + edit.replacement.size());
  out.append(text.substr(0, edit.from));
  out.append(edit.replacement);
  out.append(text.substr(edit.to));
  return out;
}

std::string applied(std::string_view text, const std::optional<Edit>& edit) {
  return edit ? spliced(text, *edit) : std::string(text);
}

// The texts one row's value is written as.
struct ValueTexts {
  std::string integer;        // integer rows
  std::string three_decimal;  // real arguments and the multiplier
  std::string threshold;      // after comparison signs
};

ValueTexts texts_for(const Row& row, double value) {
  ValueTexts t;
  if (row.integer) {
    t.integer = integer_text(integer_value(value));
  } else {
    t.three_decimal = sweep_detail::three_decimal_text(value);
    t.threshold = sweep_detail::threshold_text(value);
  }
  return t;
}

std::optional<Edit> find_edit(std::string_view text, std::string_view lowered, const Rewrite& rw,
                              const ValueTexts& t, bool integer) {
  switch (rw.kind) {
    case RewriteKind::Period:
      return period_edit(text, lowered, rw.call, rw.n, t.integer);
    case RewriteKind::Argument:
      return argument_edit(text, lowered, rw.call, rw.n, integer ? t.integer : t.three_decimal);
    case RewriteKind::LessThan:
      return threshold_edit(text, '<', t.threshold);
    case RewriteKind::GreaterThan:
      return threshold_edit(text, '>', t.threshold);
    case RewriteKind::Multiplier:
      return multiplier_edit(text, t.three_decimal);
    case RewriteKind::VolumeAverage:
      return volume_average_edit(text, lowered, t.integer);
  }
  return std::nullopt;
}

std::string rewrite_line(std::string_view line, const ResolvedSet& resolved) {
  std::string out(line);
  std::string lowered = text::ascii_lower(out);
  for (const Row& row : rewrite_table()) {
    const std::optional<double>& value = resolved[row.param];
    if (!value) continue;
    const ValueTexts texts = texts_for(row, *value);
    for (const Rewrite& rw : row.rewrites) {
      const std::optional<Edit> edit = find_edit(out, lowered, rw, texts, row.integer);
      if (!edit) continue;
      out = spliced(out, *edit);
      lowered = text::ascii_lower(out);
    }
  }
  return out;
}

double at_least(double v, double floor_value) { return v > floor_value ? v : floor_value; }

constexpr double kMinAtrMultiple = 0.1;

}  // namespace

std::string replace_indicator_period(std::string_view text, std::string_view indicator,
                                     std::uint64_t occurrence, std::uint64_t value) {
  const std::string lowered = text::ascii_lower(text);
  return applied(text,
                 period_edit(text, lowered, call_of(indicator), occurrence, integer_text(value)));
}

std::string replace_indicator_arg(std::string_view text, std::string_view indicator,
                                  std::size_t position, std::uint64_t value) {
  const std::string lowered = text::ascii_lower(text);
  return applied(text,
                 argument_edit(text, lowered, call_of(indicator), position, integer_text(value)));
}

std::string replace_indicator_arg_float(std::string_view text, std::string_view indicator,
                                        std::size_t position, double value) {
  const std::string lowered = text::ascii_lower(text);
  return applied(text, argument_edit(text, lowered, call_of(indicator), position,
                                     sweep_detail::three_decimal_text(value)));
}

std::string replace_rhs_number(std::string_view text, char comparison, double value) {
  return applied(text, threshold_edit(text, comparison, sweep_detail::threshold_text(value)));
}

std::string apply_condition_params(std::string_view line, const ParamSet& set) {
  return rewrite_line(line, resolve(set));
}

TilvarScriptPlan apply_params(const TilvarScriptPlan& plan, const ParamSet& set) {
  TilvarScriptPlan out = plan;
  const ResolvedSet resolved = resolve(set);
  for (std::string& line : out.entry_conditions) line = rewrite_line(line, resolved);
  for (std::string& line : out.short_entry_conditions) line = rewrite_line(line, resolved);

  for (ParamSpec& spec : out.params) {
    const std::optional<std::string_view> canonical = canonical_sweep_param_name(spec.name);
    const std::optional<double> value =
        canonical ? resolved[index_of(*canonical)] : sweep_detail::find_param(set, spec.name);
    if (value) spec.default_value = *value;
  }

  const auto field = [&](std::string_view name) { return resolved[index_of(name)]; };
  if (const auto v = field("takeProfitPct")) out.take_profit_pct = at_least(*v, 0.0);
  if (const auto v = field("stopLossPct")) out.stop_loss_pct = at_least(*v, 0.0);
  if (const auto v = field("timeoutBars")) out.timeout_bars = integer_value(*v);
  if (const auto v = field("trailingStopPct")) out.trailing_stop_pct = at_least(*v, 0.0);
  if (const auto v = field("cooldownBars")) out.cooldown_bars = integer_value(*v);
  // Outside the canonical vocabulary: never produced by the sweep, honoured for
  // any caller.
  if (const auto v = sweep_detail::find_param(set, "atr_stop")) {
    out.stop_loss_atr_multiple = at_least(*v, kMinAtrMultiple);
  }
  if (const auto v = sweep_detail::find_param(set, "atr_take")) {
    out.take_profit_atr_multiple = at_least(*v, kMinAtrMultiple);
  }
  return out;
}

TilvarScriptPlan apply_sweep_params_to_plan(const TilvarScriptPlan& plan, const ParamSet& set) {
  return apply_params(plan, set);
}

}  // namespace tilvarscript_cuda_engine
