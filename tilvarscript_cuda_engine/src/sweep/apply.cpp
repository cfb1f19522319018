// Applying a parameter set to a plan: exit fields, declared defaults and the
// purely textual rewriting of condition lines.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
    // The averages whose periods "fast" and "slow" rewrite, in the order the
    // rewrites run. Kept apart from the condition readers' moving-average table
    // (cpu/moving_averages.h) and from the canonical names ("smaLength", ...):
    // the order here decides a line's result, since "wma(" also matches inside
    // "vwma(" and each rewrite sees the line the previous one left, and it is
    // not the table's order (RMA comes last here).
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

// Everything but the condition lines: the declared parameters' defaults (one
// value or none per declared parameter) and the exit fields.
void apply_fields(TilvarScriptPlan& out, const ResolvedSet& resolved,
                  const std::vector<std::optional<double>>& declared,
                  const std::optional<double>& atr_stop, const std::optional<double>& atr_take) {
  for (std::size_t k = 0; k < out.params.size(); ++k) {
    if (declared[k]) out.params[k].default_value = *declared[k];
  }
  struct Fields {
    std::size_t take_profit = index_of("takeProfitPct");
    std::size_t stop_loss = index_of("stopLossPct");
    std::size_t timeout = index_of("timeoutBars");
    std::size_t trailing_stop = index_of("trailingStopPct");
    std::size_t cooldown = index_of("cooldownBars");
  };
  static const Fields fields;
  if (const auto v = resolved[fields.take_profit]) out.take_profit_pct = at_least(*v, 0.0);
  if (const auto v = resolved[fields.stop_loss]) out.stop_loss_pct = at_least(*v, 0.0);
  if (const auto v = resolved[fields.timeout]) out.timeout_bars = integer_value(*v);
  if (const auto v = resolved[fields.trailing_stop]) out.trailing_stop_pct = at_least(*v, 0.0);
  if (const auto v = resolved[fields.cooldown]) out.cooldown_bars = integer_value(*v);
  // Outside the canonical vocabulary: never produced by the sweep, honoured for
  // any caller.
  if (atr_stop) out.stop_loss_atr_multiple = at_least(*atr_stop, kMinAtrMultiple);
  if (atr_take) out.take_profit_atr_multiple = at_least(*atr_take, kMinAtrMultiple);
}

// Whether a rewrite can ever find its text in `lowered` or in any line that
// rewriting makes of it. Rewriting writes only numbers ("nan" and "inf"
// included) between delimiters it keeps, and drops only the blanks around
// commas, so no call name, comparison sign, "*" or "volume" that is absent
// from the line can appear in it.
bool may_touch(const Rewrite& rw, std::string_view lowered) {
  switch (rw.kind) {
    case RewriteKind::Period:
    case RewriteKind::Argument:
      return text::contains(lowered, std::string_view(rw.call).substr(0, rw.call.size() - 1));
    case RewriteKind::LessThan:
      return text::contains(lowered, "<");
    case RewriteKind::GreaterThan:
      return text::contains(lowered, ">");
    case RewriteKind::Multiplier:
      return text::contains(lowered, "*");
    case RewriteKind::VolumeAverage:
      return text::contains(lowered, "volume");
  }
  return true;
}

}  // namespace

namespace {

std::string rewrite_description(const Rewrite& rw) {
  const std::string call =
      text::ascii_upper(std::string_view(rw.call).substr(0, rw.call.size() - 1));
  switch (rw.kind) {
    case RewriteKind::Period:
      return "period " + std::to_string(rw.n) + " of " + call;
    case RewriteKind::Argument:
      return "argument " + std::to_string(rw.n) + " of " + call;
    case RewriteKind::LessThan:
      return "threshold <";
    case RewriteKind::GreaterThan:
      return "threshold >";
    case RewriteKind::Multiplier:
      return "the number after the last \" * \"";
    case RewriteKind::VolumeAverage:
      return "the period of sma(volume,N)";
  }
  return {};
}

}  // namespace

std::vector<SweepRewriteRow> sweep_rewrite_rows() {
  std::vector<SweepRewriteRow> rows;
  for (const Row& row : rewrite_table()) {
    SweepRewriteRow out;
    out.param = sweep_detail::kCanonicalNames[row.param];
    out.integer = row.integer;
    for (const Rewrite& rw : row.rewrites) out.rewrites.push_back(rewrite_description(rw));
    rows.push_back(std::move(out));
  }
  // The names that set plan fields, as apply_fields sets them.
  constexpr std::pair<std::string_view, std::string_view> kFields[] = {
      {"takeProfitPct", "take_profit_pct (at least 0)"},
      {"stopLossPct", "stop_loss_pct (at least 0)"},
      {"timeoutBars", "timeout_bars (rounded)"},
      {"trailingStopPct", "trailing_stop_pct (at least 0)"},
      {"cooldownBars", "cooldown_bars (rounded)"},
  };
  for (const auto& [param, field] : kFields) {
    rows.push_back({.param = param, .integer = false, .rewrites = {}, .plan_field = field});
  }
  return rows;
}

std::vector<std::pair<std::size_t, std::size_t>> sweep_rewrite_places(std::string_view line,
                                                                      std::string_view canonical) {
  std::vector<std::pair<std::size_t, std::size_t>> places;
  const std::optional<std::size_t> index = sweep_detail::canonical_index(canonical);
  if (!index) return places;
  const std::string lowered = text::ascii_lower(line);
  for (const Row& row : rewrite_table()) {
    if (row.param != *index) continue;
    const ValueTexts texts = texts_for(row, 1.0);
    for (const Rewrite& rw : row.rewrites) {
      const std::optional<Edit> edit = find_edit(line, lowered, rw, texts, row.integer);
      if (!edit) continue;
      const std::pair<std::size_t, std::size_t> place{edit->from, edit->to};
      if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    }
  }
  return places;
}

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
  std::vector<std::optional<double>> declared;
  declared.reserve(out.params.size());
  for (const ParamSpec& spec : out.params) {
    const std::optional<std::string_view> canonical = canonical_sweep_param_name(spec.name);
    declared.push_back(canonical ? resolved[index_of(*canonical)]
                                 : sweep_detail::find_param(set, spec.name));
  }
  apply_fields(out, resolved, declared, sweep_detail::find_param(set, "atr_stop"),
               sweep_detail::find_param(set, "atr_take"));
  return out;
}

TilvarScriptPlan apply_sweep_params_to_plan(const TilvarScriptPlan& plan, const ParamSet& set) {
  return apply_params(plan, set);
}

// ---------------------------------------------------------------------------
// PlanApplier

namespace {

// Memoised lines per condition line; past this many the memo starts afresh, so
// memory stays bounded whatever the number of sets.
constexpr std::size_t kMemoLimit = 1 << 16;

struct PreparedLine {
  std::string text;
  std::vector<std::size_t> rows;  // rewrite rows that may touch it, in table order
  std::unordered_map<std::string, std::string> memo;

  explicit PreparedLine(std::string line) : text(std::move(line)) {
    const std::string lowered = text::ascii_lower(text);
    const std::vector<Row>& table = rewrite_table();
    for (std::size_t r = 0; r < table.size(); ++r) {
      for (const Rewrite& rw : table[r].rewrites) {
        if (may_touch(rw, lowered)) {
          rows.push_back(r);
          break;
        }
      }
    }
  }

  // The line as rewrite_line gives it: only the values of the rows that may
  // touch it can change the result, so they are the memo's key.
  const std::string& rewritten(const ResolvedSet& resolved) {
    const std::vector<Row>& table = rewrite_table();
    std::string key;
    key.reserve(rows.size() * 9);
    for (const std::size_t r : rows) {
      const std::optional<double>& value = resolved[table[r].param];
      key.push_back(value ? '1' : '0');
      const std::uint64_t bits = value ? std::bit_cast<std::uint64_t>(*value) : 0;
      key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
    auto found = memo.find(key);
    if (found != memo.end()) return found->second;
    if (memo.size() >= kMemoLimit) memo.clear();
    return memo.emplace(std::move(key), rewrite_line(text, resolved)).first->second;
  }
};

std::optional<std::size_t> position_of(const ParamSet& set, std::string_view name) {
  for (std::size_t j = 0; j < set.size(); ++j) {
    if (sweep_detail::names_match(set[j].first, name)) return j;
  }
  return std::nullopt;
}

}  // namespace

struct PlanApplier::State {
  TilvarScriptPlan plan;
  std::vector<PreparedLine> entry;
  std::vector<PreparedLine> short_entry;
  // Per declared parameter: its canonical index, or none (looked up by its name).
  std::vector<std::optional<std::size_t>> declared_canonical;

  // Where the names of the last set's pairs sit; sets of one universe share them.
  std::vector<std::string> names;
  bool matched = false;
  std::array<std::optional<std::size_t>, sweep_detail::kCanonicalCount> canonical_at{};
  std::vector<std::optional<std::size_t>> declared_at;
  std::optional<std::size_t> atr_stop_at;
  std::optional<std::size_t> atr_take_at;

  void match(const ParamSet& set) {
    bool same = matched && names.size() == set.size();
    for (std::size_t j = 0; same && j < set.size(); ++j) same = names[j] == set[j].first;
    if (same) return;
    names.clear();
    for (const auto& pair : set) names.push_back(pair.first);
    for (std::size_t i = 0; i < sweep_detail::kCanonicalCount; ++i) {
      canonical_at[i] = position_of(set, sweep_detail::kCanonicalNames[i]);
    }
    declared_at.clear();
    for (std::size_t k = 0; k < plan.params.size(); ++k) {
      declared_at.push_back(declared_canonical[k] ? std::nullopt
                                                  : position_of(set, plan.params[k].name));
    }
    atr_stop_at = position_of(set, "atr_stop");
    atr_take_at = position_of(set, "atr_take");
    matched = true;
  }
};

PlanApplier::PlanApplier(const TilvarScriptPlan& plan) : state_(std::make_unique<State>()) {
  state_->plan = plan;
  for (const std::string& line : plan.entry_conditions) state_->entry.emplace_back(line);
  for (const std::string& line : plan.short_entry_conditions) {
    state_->short_entry.emplace_back(line);
  }
  for (const ParamSpec& spec : plan.params) {
    const std::optional<std::string_view> canonical = canonical_sweep_param_name(spec.name);
    state_->declared_canonical.push_back(canonical ? std::optional(index_of(*canonical))
                                                   : std::nullopt);
  }
}

PlanApplier::~PlanApplier() = default;
PlanApplier::PlanApplier(PlanApplier&&) noexcept = default;
PlanApplier& PlanApplier::operator=(PlanApplier&&) noexcept = default;

TilvarScriptPlan PlanApplier::apply(const ParamSet& set) {
  State& st = *state_;
  st.match(set);
  const auto value_at = [&](const std::optional<std::size_t>& at) -> std::optional<double> {
    if (!at) return std::nullopt;
    return set[*at].second;
  };
  ResolvedSet resolved;
  for (std::size_t i = 0; i < sweep_detail::kCanonicalCount; ++i) {
    resolved[i] = value_at(st.canonical_at[i]);
  }
  TilvarScriptPlan out = st.plan;
  for (std::size_t k = 0; k < st.entry.size(); ++k) {
    out.entry_conditions[k] = st.entry[k].rewritten(resolved);
  }
  for (std::size_t k = 0; k < st.short_entry.size(); ++k) {
    out.short_entry_conditions[k] = st.short_entry[k].rewritten(resolved);
  }
  std::vector<std::optional<double>> declared;
  declared.reserve(out.params.size());
  for (std::size_t k = 0; k < out.params.size(); ++k) {
    declared.push_back(st.declared_canonical[k] ? resolved[*st.declared_canonical[k]]
                                                : value_at(st.declared_at[k]));
  }
  apply_fields(out, resolved, declared, value_at(st.atr_stop_at), value_at(st.atr_take_at));
  return out;
}

}  // namespace tilvarscript_cuda_engine
