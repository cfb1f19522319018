#include "tilvarscript_cuda_engine/parser.h"

#include <cmath>
#include <string>
#include <vector>

#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine {
namespace {

// Error texts of the contract parser.
constexpr std::string_view kSignalExitOutsideExit = "signal_exit requires the exit section";
constexpr std::string_view kSignalExitDirective =
    "signal_exit requires one explicit on_entry_failure directive";
constexpr std::string_view kNoCondition =
    "entry or short_entry section must contain at least one condition";

EngineError parse_error(std::string_view message) {
  return EngineError::parse(std::string(message));
}

EngineError invalid_value(std::string_view field, std::string_view text) {
  std::string message = "invalid ";
  message.append(field).append(": ").append(text);
  return EngineError::parse(std::move(message));
}

EngineError param_missing(std::string_view name, std::string_view key) {
  std::string message = "param ";
  message.append(name).append(" missing ").append(key);
  return EngineError::parse(std::move(message));
}

// The text after `prefix` when `s` begins with it.
std::optional<std::string_view> after_prefix(std::string_view s, std::string_view prefix) {
  // The match is case-sensitive, and the rest keeps its leading blanks, so callers trim it where
  // that matters.
  if (!s.starts_with(prefix)) return std::nullopt;
  return s.substr(prefix.size());
}

using text::replace_all;

// Condition lines shared by the entry and short sections. Returns whether the
// line was one.
bool append_condition_line(std::string_view line, std::vector<std::string>& conditions) {
  if (const auto rest = after_prefix(line, "condition:")) {
    conditions.emplace_back(text::trim(*rest));
    return true;
  }
  // Such a line is stored whole with its leading word, so "and rsi(14) < 30" keeps the "and",
  // while a "condition:" prefix is dropped. Whoever reads the list needs that word to know how the
  // entry joins the one before.
  if (line.starts_with("and ") || line.starts_with("or ")) {
    conditions.emplace_back(line);
    return true;
  }
  return false;
}

// The "timeout:" and "cooldown:" value: the first word read as a count.
EngineResult<std::uint64_t> parse_count_word(std::string_view rest, std::string_view field) {
  const std::vector<std::string_view> words = text::split_words(rest);
  // Words after the first are ignored, so "timeout: 12 bars" reads 12. An empty value becomes an
  // empty word and passes through the same number check.
  const std::string_view word = words.empty() ? std::string_view{} : words.front();
  const std::optional<double> number = text::parse_number(word);
  if (!number) return tl::unexpected(invalid_value(field, word));
  return text::count_from_number(*number);
}

// An exit level given either as an ATR multiple or as a percent; a value that
// is neither (no "%") leaves the plan unchanged.
// Returns whether the value was read.
EngineResult<bool> parse_exit_level(std::string_view rest, std::string_view field,
                                    std::optional<double>& pct, std::optional<double>& atr_multiple,
                                    std::optional<std::uint64_t>& atr_period) {
  const std::string_view value = text::trim(rest);
  if (const auto atr = parse_atr_multiple(value)) {
    atr_multiple = atr->first;
    atr_period = atr->second;
    return true;
  }
  if (!text::contains(value, "%")) return false;
  const EngineResult<double> percent = parse_percent(value, field);
  if (!percent) return tl::unexpected(percent.error());
  pct = *percent;
  return true;
}

// What one section line was: its use, the directive it gave and whether that
// directive's value went unread.
struct LineOutcome {
  ContractLineUse use = ContractLineUse::Skipped;
  std::string_view directive;
  bool dropped = false;
};

constexpr std::string_view kEntrySection = "entry";
constexpr std::string_view kShortSection = "short";
constexpr std::string_view kShortEntrySection = "short_entry";
constexpr std::string_view kExitSection = "exit";
constexpr std::string_view kParamsSection = "params";
constexpr std::string_view kSections[] = {kEntrySection, kShortSection, kShortEntrySection,
                                          kExitSection, kParamsSection};

EngineResult<LineOutcome> entry_line(std::string_view line, TilvarScriptPlan& plan);
EngineResult<LineOutcome> exit_line(std::string_view line, TilvarScriptPlan& plan);

// "asset:" and "symbol:" values: upper case without the quote currency and
// separators, so "eth/usdt" and "ETH-USDT" both name "ETH".
std::string normalize_asset(std::string_view value) {
  // Upper-casing has to come first, since "USDT" is matched in upper case only. The removals apply
  // to each occurrence, not just to a suffix.
  const std::string upper = text::ascii_upper(text::trim(value));
  const std::string without_quote = replace_all(upper, "USDT", "");
  const std::string without_slash = replace_all(without_quote, "/", "");
  return replace_all(without_slash, "-", "");
}

// Directives valid in every section. Returns the directive the line gave, or
// an empty name when it was none.
EngineResult<std::string_view> parse_global_directive(std::string_view line,
                                                      TilvarScriptPlan& plan) {
  std::optional<std::string_view> rest = after_prefix(line, "asset:");
  std::string_view directive = "asset";
  if (!rest) {
    rest = after_prefix(line, "symbol:");
    directive = "symbol";
  }
  if (rest) {
    plan.asset = normalize_asset(*rest);
    return directive;
  }
  if (const auto timeframe = after_prefix(line, "timeframe:")) {
    plan.timeframe = std::string(text::trim(*timeframe));
    return std::string_view("timeframe");
  }
  if (const auto capital = after_prefix(line, "capital:")) {
    const std::string_view value = text::trim(*capital);
    const std::optional<double> number = text::parse_number(value);
    if (!number) return tl::unexpected(invalid_value("capital", value));
    plan.capital = *number;
    return std::string_view("capital");
  }
  return std::string_view();
}

// The line after "strategy " names the plan when it holds a quoted text.
bool parse_strategy_line(std::string_view line, TilvarScriptPlan& plan) {
  const auto rest = after_prefix(line, "strategy ");
  if (!rest) return false;
  const std::size_t open = rest->find('"');
  // Without a pair of quotes the line counts as unhandled and goes on to the later checks, so
  // "strategy foo:" is taken as a section header.
  if (open == std::string_view::npos) return false;
  const std::size_t close = rest->find('"', open + 1);
  if (close == std::string_view::npos) return false;
  // Takes the text between the first two quotes; anything after the second is dropped, and ""
  // gives an empty name.
  plan.name = std::string(rest->substr(open + 1, close - open - 1));
  return true;
}

// One line that is neither a strategy, signal-exit, header nor global line.
EngineResult<LineOutcome> parse_section_line(std::string_view section, std::string_view line,
                                             TilvarScriptPlan& plan) {
  if (section == kEntrySection) return entry_line(line, plan);
  if (section == kShortSection || section == kShortEntrySection) {
    if (append_condition_line(line, plan.short_entry_conditions)) {
      return LineOutcome{ContractLineUse::Condition, {}, false};
    }
    return LineOutcome{};
  }
  if (section == kExitSection) return exit_line(line, plan);
  if (section == kParamsSection) {
    EngineResult<std::optional<ParamSpec>> param = parse_param_spec(line);
    if (!param) return tl::unexpected(param.error());
    if (*param) {
      plan.params.push_back(std::move(**param));
      return LineOutcome{ContractLineUse::Param, {}, false};
    }
  }
  return LineOutcome{};
}

// The parse, noting what became of each line in `lines` when it is given.
EngineResult<TilvarScriptPlan> parse_lines(std::string_view text,
                                           std::vector<ContractLine>* lines) {
  TilvarScriptPlan plan;
  plan.take_profit_pct.reset();
  plan.stop_loss_pct.reset();
  std::string section;
  std::size_t line_number = 0;

  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    const std::size_t next_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view raw = text.substr(line_start, line_end - line_start);
    if (line_end < text.size() && raw.ends_with('\r')) raw.remove_suffix(1);
    line_start = next_start;

    const std::string_view line = text::trim(raw);
    ContractLine* noted = nullptr;
    if (lines != nullptr) {
      ++line_number;
      ContractLine& entry = lines->emplace_back();
      entry.number = line_number;
      entry.column = line.empty() ? 1 : static_cast<std::size_t>(line.data() - raw.data()) + 1;
      entry.text = line;
      entry.section = section;
      entry.use = ContractLineUse::Failed;  // until the line is handled
      noted = &entry;
    }
    const auto note = [&](ContractLineUse use, std::string_view directive = {},
                          bool dropped = false) {
      if (noted == nullptr) return;
      noted->use = use;
      noted->directive = directive;
      noted->dropped = dropped;
      noted->section = section;
    };
    if (line.empty()) {
      note(ContractLineUse::Blank);
      continue;
    }
    if (line.front() == '#') {
      note(ContractLineUse::Comment);
      continue;
    }

    if (parse_strategy_line(line, plan)) {
      note(ContractLineUse::Strategy, "strategy");
      continue;
    }
    if (line.starts_with("signal_exit:")) {
      if (section != kExitSection) return tl::unexpected(parse_error(kSignalExitOutsideExit));
      const EngineResult<LineOutcome> handled = exit_line(line, plan);
      if (!handled) return tl::unexpected(handled.error());
      note(handled->use, handled->directive, handled->dropped);
      continue;
    }
    if (line.back() == ':') {
      section = text::ascii_lower(text::trim(line.substr(0, line.size() - 1)));
      note(ContractLineUse::Header);
      continue;
    }
    const EngineResult<std::string_view> global = parse_global_directive(line, plan);
    if (!global) return tl::unexpected(global.error());
    if (!global->empty()) {
      note(ContractLineUse::Global, *global);
      continue;
    }
    const EngineResult<LineOutcome> handled = parse_section_line(section, line, plan);
    if (!handled) return tl::unexpected(handled.error());
    note(handled->use, handled->directive, handled->dropped);
  }

  if (plan.entry_conditions.empty() && plan.short_entry_conditions.empty()) {
    return tl::unexpected(parse_error(kNoCondition));
  }
  return plan;
}

EngineResult<LineOutcome> entry_line(std::string_view line, TilvarScriptPlan& plan) {
  if (append_condition_line(line, plan.entry_conditions)) {
    return LineOutcome{ContractLineUse::Condition, {}, false};
  }
  if (const auto rest = after_prefix(line, "size:")) {
    const EngineResult<double> percent = parse_percent(text::trim(*rest), "size");
    if (!percent) return tl::unexpected(percent.error());
    plan.size_fraction = *percent / 100.0;
    return LineOutcome{ContractLineUse::Size, "size", false};
  }
  return LineOutcome{};
}

EngineResult<LineOutcome> exit_line(std::string_view line, TilvarScriptPlan& plan) {
  const auto level = [](std::string_view directive,
                        const EngineResult<bool>& read) -> EngineResult<LineOutcome> {
    if (!read) return tl::unexpected(read.error());
    return LineOutcome{ContractLineUse::Exit, directive, !*read};
  };
  if (const auto rest = after_prefix(line, "signal_exit:")) {
    if (text::trim(*rest) != "on_entry_failure" || plan.signal_exit_on_entry_failure) {
      return tl::unexpected(parse_error(kSignalExitDirective));
    }
    plan.signal_exit_on_entry_failure = true;
    return LineOutcome{ContractLineUse::Exit, "signal_exit", false};
  }
  if (const auto rest = after_prefix(line, "take_profit:")) {
    return level("take_profit",
                 parse_exit_level(*rest, "take_profit", plan.take_profit_pct,
                                  plan.take_profit_atr_multiple, plan.take_profit_atr_period));
  }
  if (const auto rest = after_prefix(line, "stop_loss:")) {
    return level("stop_loss",
                 parse_exit_level(*rest, "stop_loss", plan.stop_loss_pct,
                                  plan.stop_loss_atr_multiple, plan.stop_loss_atr_period));
  }
  if (const auto rest = after_prefix(line, "timeout:")) {
    const EngineResult<std::uint64_t> bars = parse_count_word(*rest, "timeout");
    if (!bars) return tl::unexpected(bars.error());
    plan.timeout_bars = *bars;
    return LineOutcome{ContractLineUse::Exit, "timeout", false};
  }
  if (const auto rest = after_prefix(line, "trailing_stop:")) {
    const std::string_view value = text::trim(*rest);
    if (!text::contains(value, "%"))
      return LineOutcome{ContractLineUse::Exit, "trailing_stop", true};
    const EngineResult<double> percent = parse_percent(value, "trailing_stop");
    if (!percent) return tl::unexpected(percent.error());
    plan.trailing_stop_pct = *percent;
    return LineOutcome{ContractLineUse::Exit, "trailing_stop", false};
  }
  if (const auto rest = after_prefix(line, "cooldown:")) {
    const EngineResult<std::uint64_t> bars = parse_count_word(*rest, "cooldown");
    if (!bars) return tl::unexpected(bars.error());
    plan.cooldown_bars = *bars;
    return LineOutcome{ContractLineUse::Exit, "cooldown", false};
  }
  return LineOutcome{};
}

}  // namespace

EngineResult<TilvarScriptPlan> parse_tilvarscript_plan(std::string_view text) {
  return parse_lines(text, nullptr);
}

ContractReading read_contract(std::string_view text) {
  ContractReading reading{{}, TilvarScriptPlan{}};
  reading.plan = parse_lines(text, &reading.lines);
  return reading;
}

std::span<const std::string_view> contract_sections() { return kSections; }

std::span<const ContractDirective> contract_directives() {
  static constexpr ContractDirective kDirectives[] = {
      {"strategy", "any", "a quoted name: strategy \"NAME\"", "strategy \"RSI Dip Buyer\""},
      {"asset", "any", "a symbol, upper-cased, without USDT, / and -", "asset: eth/usdt"},
      {"symbol", "any", "the same as asset", "symbol: BTC-USDT"},
      {"timeframe", "any", "a text, kept as written", "timeframe: 10m"},
      {"capital", "any", "a number: the starting equity", "capital: 10000"},
      {"condition", "entry, short, short_entry", "a condition line (see the condition forms)",
       "condition: rsi(14) < 30"},
      {"size", "entry", "a percent of the equity per position (the % sign may be left out)",
       "size: 50%"},
      {"take_profit", "exit", "a percent with %, or an ATR multiple (2 x atr(14))",
       "take_profit: 4%"},
      {"stop_loss", "exit", "a percent with %, or an ATR multiple (1.5 x atr(14))",
       "stop_loss: 1.5 x atr(14)"},
      {"trailing_stop", "exit", "a percent with %", "trailing_stop: 1.5%"},
      {"timeout", "exit", "a number of bars (the first word; later words are not read)",
       "timeout: 72 bars"},
      {"cooldown", "exit", "a number of bars (the first word; later words are not read)",
       "cooldown: 3"},
      {"signal_exit", "exit", "exactly on_entry_failure, once", "signal_exit: on_entry_failure"},
  };
  return kDirectives;
}

EngineResult<void> parse_entry_line(std::string_view line, TilvarScriptPlan& plan) {
  const EngineResult<LineOutcome> handled = entry_line(line, plan);
  if (!handled) return tl::unexpected(handled.error());
  return {};
}

EngineResult<void> parse_exit_line(std::string_view line, TilvarScriptPlan& plan) {
  const EngineResult<LineOutcome> handled = exit_line(line, plan);
  if (!handled) return tl::unexpected(handled.error());
  return {};
}

EngineResult<std::optional<ParamSpec>> parse_param_spec(std::string_view line) {
  const std::size_t colon = line.find(':');
  // No colon means "not a parameter", which is reported as success with an empty optional, not as
  // an error.
  if (colon == std::string_view::npos) return std::optional<ParamSpec>{};
  const std::string_view name = line.substr(0, colon);

  // Optionals record whether a key was given, so "default=0" stays distinct from no default at
  // all.
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> default_value;
  bool is_integer = false;
  struct NumberKey {
    std::string_view prefix;
    std::optional<double>* target;
  };
  // Each entry points at one of the locals above, so a single loop fills all three; a repeated key
  // overwrites the earlier value.
  const NumberKey number_keys[] = {{"min=", &min}, {"max=", &max}, {"default=", &default_value}};

  // Key and value must form one word: "min= 5" splits into "min=" with an empty value and a
  // separate "5". Words with no known key are skipped.
  for (const std::string_view word : text::split_words(line.substr(colon + 1))) {
    bool matched = false;
    for (const NumberKey& key : number_keys) {
      const auto value = after_prefix(word, key.prefix);
      if (!value) continue;
      const std::optional<double> number = text::parse_number(*value);
      if (!number) return tl::unexpected(invalid_value(name, *value));
      *key.target = *number;
      matched = true;
      break;
    }
    if (matched) continue;
    if (const auto type = after_prefix(word, "type=")) {
      // Only "int", in any letter case, sets the flag; another type clears it again, so the last
      // "type=" word decides.
      is_integer = text::ascii_lower(*type) == "int";
    }
  }

  if (!min) return tl::unexpected(param_missing(name, "min"));
  if (!max) return tl::unexpected(param_missing(name, "max"));
  ParamSpec param;
  param.name = std::string(text::trim(name));
  param.min = *min;
  param.max = *max;
  // Without a default the midpoint is used: min=10 and max=20 give 15.
  param.default_value = default_value ? *default_value : (*min + *max) * 0.5;
  param.is_integer = is_integer;
  return std::optional<ParamSpec>{std::move(param)};
}

EngineResult<double> parse_percent(std::string_view value, std::string_view field) {
  // The result stays in percent units, so "5%" gives 5 and not 0.05; a caller that needs a
  // fraction divides. Trimming happens on both sides of the sign removal, which lets "5 %" read as
  // 5.
  std::string_view number_text = text::trim(value);
  while (number_text.ends_with('%')) number_text.remove_suffix(1);
  const std::optional<double> number = text::parse_number(text::trim(number_text));
  if (!number) return tl::unexpected(invalid_value(field, number_text));
  return *number;
}

std::optional<std::pair<double, std::uint64_t>> parse_atr_multiple(std::string_view value) {
  // Brings the accepted spellings to one form, with "*" between multiple and indicator: "2 x
  // ATR(14)" becomes "2*atr(14)". The spaced " x " is replaced before the bare "x" so that its
  // blanks disappear with it.
  const std::string lowered = text::ascii_lower(value);
  const std::string times_sign = replace_all(lowered, "\xC3\x97", "*");
  const std::string spaced_x = replace_all(times_sign, " x ", "*");
  const std::string s = replace_all(spaced_x, "x", "*");

  const std::size_t atr = s.find("atr");
  if (atr == std::string::npos) return std::nullopt;

  const std::string_view whole = s;
  // If there is no star, find returns npos and the whole text is kept. For "2 atr" the last word
  // is then "atr", which is no number, so the ATR form is refused.
  const std::string_view before_star = whole.substr(0, whole.find('*'));
  const std::vector<std::string_view> words = text::split_words(before_star);
  if (words.empty()) return std::nullopt;
  // Uses the word right before the star, so leading text does no harm: "entry + 1.5*atr" reads
  // 1.5.
  const std::optional<double> multiple = text::parse_number(words.back());
  // A multiple must be finite and above zero; nullopt sends the caller on to the percent form.
  if (!multiple || !std::isfinite(*multiple) || !(*multiple > 0.0)) return std::nullopt;

  const std::size_t period_start = atr + 3;
  // The period is looked for only up to the next "atr", so digits that belong to a later term are
  // not picked up.
  const std::size_t next_atr = whole.find("atr", period_start);
  const std::string_view period_text =
      whole.substr(period_start, next_atr == std::string_view::npos ? std::string_view::npos
                                                                    : next_atr - period_start);
  std::uint64_t period = 0;
  int digits = 0;
  for (const char c : period_text) {
    // At most three digits are taken, which bounds the period at 999. Other characters between
    // digits are skipped, so "(14)" gives 14 and "(1000)" gives 100.
    if (digits == 3) break;
    if (c < '0' || c > '9') continue;
    period = period * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
  }
  // The default of 14 applies only when no digit was found. A written "atr(0)" has one digit and
  // is raised to 1 by the next line, so the two checks must stay separate.
  if (digits == 0) period = 14;
  if (period == 0) period = 1;
  return std::make_pair(*multiple, period);
}

}  // namespace tilvarscript_cuda_engine
