#include "tilvar_core/contracts/contract_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <utility>

#include "tilvarscript_cuda_engine/cpu/catalogue_view.h"
#include "tilvarscript_cuda_engine/cpu/conditions.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar {

namespace tce = tilvarscript_cuda_engine;
namespace text = tce::text;
using qjson::Value;

namespace {

// Atoms are checked against every distinct rewrite of the grids when the
// universe holds at most this many valid sets, else against its first and last.
constexpr std::uint64_t kMaxCheckedSets = 64;

std::string code_quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string number_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string t = std::to_string(v);
  while (t.back() == '0') t.pop_back();
  if (t.back() == '.') t.pop_back();
  return t;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// ---------------------------------------------------------------------------
// Suggestions for atoms: repairs of common slips, each kept only when the
// catalogue then decides the atom.

std::string replace_words(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    const bool starts = pos == 0 || !is_name_char(s[pos - 1]);
    const std::size_t end = pos + from.size();
    const bool ends = end == s.size() || !is_name_char(s[end]);
    if (starts && ends && (end == s.size() || s[end] != '(')) {
      s.replace(pos, from.size(), to);
      pos += to.size();
    } else {
      pos = end;
    }
  }
  return s;
}

// The call names the catalogue's tests mention ("rsi", "bb_upper", "psar"...).
const std::vector<std::string>& catalogue_call_names() {
  static const std::vector<std::string> names = [] {
    std::set<std::string> found;
    for (const tce::cpu::CatalogueRowView& row : tce::cpu::catalogue_rows()) {
      if (!row.name.empty()) found.emplace(row.name);
      for (const auto* texts : {&row.all, &row.any}) {
        for (std::string_view t : *texts) {
          std::size_t k = 0;
          while (k < t.size()) {
            while (k < t.size() && !is_name_char(t[k])) ++k;
            const std::size_t start = k;
            while (k < t.size() && is_name_char(t[k])) ++k;
            if (k > start + 1) found.emplace(t.substr(start, k - start));
          }
        }
      }
    }
    for (const char* word : {"price", "crosses", "above", "below", "volume", "prev_close"}) {
      found.erase(word);
    }
    return std::vector<std::string>(found.begin(), found.end());
  }();
  return names;
}

// "NAME(" calls whose name the catalogue does not know, replaced by the nearest
// it knows.
std::string respell_calls(std::string s) {
  std::vector<std::string_view> known;
  for (const std::string& name : catalogue_call_names()) known.push_back(name);
  std::size_t k = 0;
  std::string out;
  while (k < s.size()) {
    if (!is_name_char(s[k])) {
      out.push_back(s[k++]);
      continue;
    }
    const std::size_t start = k;
    while (k < s.size() && is_name_char(s[k])) ++k;
    const std::string_view word(s.data() + start, k - start);
    if (k < s.size() && s[k] == '(' && std::find(known.begin(), known.end(), word) == known.end()) {
      if (auto near = nearest_name(word, known)) {
        out.append(*near);
        continue;
      }
    }
    out.append(word);
  }
  return out;
}

// "NAME(a, b) crosses above" written for "NAME(a) crosses above NAME(b)", and
// "crossover(a, b)" for "a crosses above b".
std::string crossing_forms(std::string s) {
  for (const auto& [call, words] :
       {std::pair{std::string_view("crossover("), std::string_view("crosses above")},
        std::pair{std::string_view("crossunder("), std::string_view("crosses below")}}) {
    const std::size_t at = s.find(call);
    if (at == std::string::npos) continue;
    // The comma at depth 1 and the closing parenthesis of the call.
    int depth = 0;
    std::size_t comma = std::string::npos, close = std::string::npos;
    for (std::size_t k = at + call.size() - 1; k < s.size(); ++k) {
      if (s[k] == '(') ++depth;
      if (s[k] == ')' && --depth == 0) {
        close = k;
        break;
      }
      if (s[k] == ',' && depth == 1 && comma == std::string::npos) comma = k;
    }
    if (comma == std::string::npos || close == std::string::npos) continue;
    const std::string_view first =
        text::trim(std::string_view(s).substr(at + call.size(), comma - at - call.size()));
    const std::string_view second =
        text::trim(std::string_view(s).substr(comma + 1, close - comma - 1));
    s = s.substr(0, at) + std::string(first) + " " + std::string(words) + " " +
        std::string(second) + s.substr(close + 1);
  }
  for (std::string_view words : {"crosses above", "crosses below"}) {
    const std::size_t at = s.find(words);
    if (at == std::string::npos) continue;
    const std::string before(text::trim(std::string_view(s).substr(0, at)));
    const std::size_t open = before.find('(');
    const std::size_t comma = before.find(',');
    if (open == std::string::npos || comma == std::string::npos || before.back() != ')') continue;
    const std::string name = before.substr(0, open);
    const std::string a(text::trim(std::string_view(before).substr(open + 1, comma - open - 1)));
    const std::string b(
        text::trim(std::string_view(before).substr(comma + 1, before.size() - comma - 2)));
    const std::string rest(text::trim(std::string_view(s).substr(at + words.size())));
    if (!rest.empty()) continue;
    s = name + "(" + a + ") " + std::string(words) + " " + name + "(" + b + ")";
  }
  return s;
}

// Spaces around "<" and ">" as the forms write them ("price <sma(50)").
std::string spaced_comparisons(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    const char c = s[k];
    if (c == '<' || c == '>') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      out.push_back(c);
      std::size_t next = k + 1;
      if (next < s.size() && s[next] == '=') ++next;  // "<=" is read as "<"
      if (next < s.size() && s[next] != ' ') out.push_back(' ');
      k = next - 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// The first "NAME(" of the atom whose name the catalogue does not know.
std::optional<std::string> unknown_call(std::string_view atom) {
  const std::string s = text::ascii_lower(atom);
  const std::vector<std::string>& known = catalogue_call_names();
  std::size_t k = 0;
  while (k < s.size()) {
    if (!is_name_char(s[k])) {
      ++k;
      continue;
    }
    const std::size_t start = k;
    while (k < s.size() && is_name_char(s[k])) ++k;
    if (k < s.size() && s[k] == '(') {
      const std::string word = s.substr(start, k - start);
      if (std::find(known.begin(), known.end(), word) == known.end()) return word;
    }
  }
  return std::nullopt;
}

std::optional<std::string> suggest_atom(std::string_view atom) {
  std::string s = text::ascii_lower(text::trim(atom));
  for (const auto& [from, to] :
       {std::pair{"cross above", "crosses above"}, std::pair{"cross below", "crosses below"},
        std::pair{"crosses over", "crosses above"}, std::pair{"crosses under", "crosses below"},
        std::pair{"crossed above", "crosses above"}, std::pair{"crossed below", "crosses below"},
        std::pair{"bollinger_upper", "bb_upper"}, std::pair{"bollinger_lower", "bb_lower"},
        std::pair{"keltner_upper", "kc_upper"}, std::pair{"keltner_lower", "kc_lower"}}) {
    s = text::replace_all(s, from, to);
  }
  s = replace_words(s, "close", "price");
  s = spaced_comparisons(crossing_forms(respell_calls(s)));
  const std::string joined = [&] {
    std::string j;
    for (std::string_view word : text::split_words(s)) {
      if (!j.empty()) j.push_back(' ');
      j.append(word);
    }
    return j;
  }();
  if (joined == text::ascii_lower(text::trim(atom))) return std::nullopt;
  if (tce::cpu::read_atom(joined).row == 0) return std::nullopt;
  return joined;
}

// ---------------------------------------------------------------------------
// The check.

struct Checker {
  const ContractCheckRequest& request;
  tce::ContractReading reading;
  std::vector<Diagnostic> out;

  void add(std::size_t line, std::size_t column, Severity severity, std::string code,
           std::string message, std::optional<std::string> suggestion = std::nullopt) {
    out.push_back(
        {line, column, severity, std::move(code), std::move(message), std::move(suggestion)});
  }
  void error(const tce::ContractLine& l, std::string code, std::string message,
             std::optional<std::string> suggestion = std::nullopt) {
    add(l.number, l.column, Severity::Error, std::move(code), std::move(message),
        std::move(suggestion));
  }
  void warning(const tce::ContractLine& l, std::size_t column, std::string code,
               std::string message) {
    add(l.number, column, Severity::Warning, std::move(code), std::move(message));
  }
};

bool is_known_section(std::string_view name) {
  for (std::string_view s : tce::contract_sections()) {
    if (s == name) return true;
  }
  return false;
}

// The directive keywords read in a section.
std::vector<std::string_view> directives_in(std::string_view section) {
  std::vector<std::string_view> names;
  for (const tce::ContractDirective& d : tce::contract_directives()) {
    const bool here = d.section == "any" || text::contains(d.section, section);
    if (here && d.keyword != "strategy") names.push_back(d.keyword);
  }
  return names;
}

std::string_view value_after_colon(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
}

void check_skipped(Checker& c, const tce::ContractLine& l) {
  const std::string_view t = l.text;
  if (l.section.empty()) {
    c.error(l, "skipped-line",
            code_quoted(t) + " comes before any section header, and the parser skips it");
    return;
  }
  if (!is_known_section(l.section)) {
    c.error(l, "skipped-line",
            code_quoted(t) + " is in section " + code_quoted(l.section) +
                ", which the parser does not read, and is skipped");
    return;
  }
  if (l.section == "params") {
    c.error(l, "skipped-line",
            code_quoted(t) + " has no `:`, so it declares no parameter and is skipped",
            std::nullopt);
    return;
  }
  // A misspelt directive, or a connector the parser does not know.
  std::optional<std::string> suggestion;
  const std::size_t colon = t.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view key = text::trim(t.substr(0, colon));
    const std::vector<std::string_view> known = directives_in(l.section);
    if (auto near = nearest_name(key, known)) {
      suggestion = std::string(*near) + ":" + std::string(t.substr(colon + 1));
    }
  } else if (l.section != "exit") {
    const std::vector<std::string_view> words = text::split_words(t);
    const std::string first = words.empty() ? "" : text::ascii_lower(words.front());
    if (first == "and" || first == "or") {
      suggestion = first + std::string(t.substr(words.front().size()));
    } else {
      suggestion = "condition: " + std::string(t);
    }
  }
  const std::string what = l.section == "exit"
                               ? "is no directive of the exit section"
                               : "is neither a condition line (`condition:`, `and `, `or `)" +
                                     std::string(l.section == "entry" ? " nor `size:`" : "");
  c.error(l, "skipped-line", code_quoted(t) + " " + what + ", and the parser skips it",
          std::move(suggestion));
}

void check_header(Checker& c, const tce::ContractLine& l) {
  if (is_known_section(l.section)) return;
  for (const tce::ContractDirective& d : tce::contract_directives()) {
    if (d.keyword == l.section) {
      c.error(l, "empty-directive",
              code_quoted(l.text) +
                  " has no value, so the parser reads it as a section header and skips the lines "
                  "after it",
              std::string(d.example));
      return;
    }
  }
  std::vector<std::string_view> sections(tce::contract_sections().begin(),
                                         tce::contract_sections().end());
  std::optional<std::string> suggestion;
  if (auto near = nearest_name(l.section, sections)) suggestion = std::string(*near) + ":";
  c.error(l, "unknown-section",
          "section " + code_quoted(l.section) +
              " is not one the parser reads (entry, short, short_entry, exit, params): its "
              "lines are skipped",
          std::move(suggestion));
}

void check_count_unit(Checker& c, const tce::ContractLine& l) {
  const std::vector<std::string_view> words = text::split_words(value_after_colon(l.text));
  if (words.size() < 2) return;
  const std::string unit = text::ascii_lower(words[1]);
  if (unit == "bars" || unit == "bar") return;
  const std::size_t column = l.column + static_cast<std::size_t>(words[1].data() - l.text.data());
  c.warning(l, column, "unit-ignored",
            code_quoted(std::string(words[0]) + " " + std::string(words[1])) + " is read as " +
                std::string(words[0]) + " bars: the engine counts bars and does not read " +
                code_quoted(words[1]));
}

void check_dropped(Checker& c, const tce::ContractLine& l) {
  const std::string value(text::trim(value_after_colon(l.text)));
  const bool level = l.directive != "trailing_stop";
  c.error(l, "dropped-value",
          code_quoted(l.text) + " has no `%`" +
              std::string(level ? " and is no ATR multiple" : "") +
              ", so the parser drops it: the strategy runs without a " +
              std::string(l.directive == "take_profit" ? "take-profit"
                          : l.directive == "stop_loss" ? "stop-loss"
                                                       : "trailing stop"),
          std::string(l.directive) + ": " + value + "%");
}

void check_position(Checker& c, const tce::ContractLine& l) {
  const std::string_view value = text::trim(value_after_colon(l.text));
  std::optional<double> v;
  if (l.directive == "size") {
    auto percent = tce::parse_percent(value, "size");
    if (percent) v = *percent;
  } else {
    v = text::parse_number(value);
  }
  if (!v || *v > 0.0) return;
  c.error(l, "no-position",
          code_quoted(l.text) + " leaves no money for a position: no trade can open (" +
              std::string(l.directive) + " must be above 0)");
}

struct DeclaredParam {
  std::size_t line = 0;
  std::size_t column = 0;
  tce::ParamSpec spec;
  std::optional<std::string_view> canonical;
};

void check_param(Checker& c, const tce::ContractLine& l, std::vector<DeclaredParam>& declared,
                 std::vector<std::string>& ignored) {
  auto parsed = tce::parse_param_spec(l.text);
  if (!parsed || !*parsed) return;
  const tce::ParamSpec& spec = **parsed;
  const std::optional<std::string_view> canonical = tce::canonical_sweep_param_name(spec.name);
  if (!canonical) {
    // Compared as the vocabulary compares names: letters and digits, any case.
    std::vector<std::string> normalised;
    std::vector<std::string_view> forms;
    const auto squeeze = [](std::string_view name) {
      std::string n;
      for (char ch : name) {
        if (is_name_char(ch) && ch != '_') n.push_back(lower(ch));
      }
      return n;
    };
    for (std::string_view name : tce::canonical_sweep_param_names()) {
      normalised.push_back(squeeze(name));
    }
    for (const std::string& n : normalised) forms.push_back(n);
    std::optional<std::string> suggestion;
    if (auto near = nearest_name(squeeze(spec.name), forms)) {
      const auto at = std::find(forms.begin(), forms.end(), *near) - forms.begin();
      near = tce::canonical_sweep_param_names()[static_cast<std::size_t>(at)];
      suggestion = std::string(*near) + std::string(l.text.substr(l.text.find(':')));
    }
    c.error(l, "unknown-param",
            "parameter " + code_quoted(spec.name) +
                " is outside the sweep vocabulary, so the sweep leaves it out and nothing "
                "rewrites it (the names are listed in docs/language.md)",
            std::move(suggestion));
    ignored.push_back("line " + std::to_string(l.number) + " " + code_quoted(spec.name) +
                      " (not a sweep name)");
  } else {
    for (const DeclaredParam& d : declared) {
      if (d.canonical == canonical) {
        const std::string again = spec.name == *canonical
                                      ? " is declared again"
                                      : " is " + code_quoted(*canonical) + " again";
        c.warning(l, l.column, "duplicate-param",
                  code_quoted(spec.name) + again + ": only the declaration in line " +
                      std::to_string(d.line) + " counts");
        ignored.push_back("line " + std::to_string(l.number) + " " + code_quoted(spec.name) +
                          " (declared before)");
        break;
      }
    }
  }
  for (std::string_view word : text::split_words(value_after_colon(l.text))) {
    if (!word.starts_with("type=")) continue;
    const std::string type = text::ascii_lower(word.substr(5));
    if (type == "int" || type == "real" || type == "float") continue;
    const std::size_t column = l.column + static_cast<std::size_t>(word.data() - l.text.data());
    c.add(l.number, column, Severity::Error, "unknown-type",
          code_quoted(word) + " is no type the parser knows, so " + code_quoted(spec.name) +
              " is read as real-valued (the integer type is written type=int)",
          text::replace_all(l.text, word, "type=int"));
  }
  if (!std::isfinite(spec.min) || !std::isfinite(spec.max)) {
    c.error(l, "non-finite-bounds",
            code_quoted(spec.name) + " has bounds min=" + number_text(spec.min) +
                " max=" + number_text(spec.max) + ": both must be finite numbers");
  } else if (spec.min > spec.max) {
    c.error(l, "reversed-bounds",
            code_quoted(spec.name) + " has min=" + number_text(spec.min) +
                " above max=" + number_text(spec.max) + ": write the smaller bound as min");
  } else if (std::isfinite(spec.default_value) &&
             (spec.default_value < spec.min || spec.default_value > spec.max)) {
    c.warning(l, l.column, "default-outside-bounds",
              code_quoted(spec.name) + " has default=" + number_text(spec.default_value) +
                  " outside min=" + number_text(spec.min) + " max=" + number_text(spec.max) +
                  ": the grid clamps it to the bounds");
  }
  declared.push_back({l.number, l.column, spec, canonical});
}

// One condition line of the plan and where it stands in the contract.
struct ConditionSite {
  std::size_t line = 0;
  std::size_t column = 0;   // of the stored text
  std::string text;         // as stored in the plan
  std::string_view source;  // the trimmed contract line
};

std::vector<ConditionSite> condition_sites(const tce::ContractReading& reading,
                                           const tce::TilvarScriptPlan& plan) {
  std::vector<ConditionSite> sites;
  std::size_t entry = 0, shorts = 0;
  for (const tce::ContractLine& l : reading.lines) {
    if (l.use != tce::ContractLineUse::Condition) continue;
    const bool is_entry = l.section == "entry";
    const std::vector<std::string>& list =
        is_entry ? plan.entry_conditions : plan.short_entry_conditions;
    std::size_t& k = is_entry ? entry : shorts;
    if (k >= list.size()) continue;
    const std::string& stored = list[k++];
    const std::size_t offset = l.text.size() >= stored.size() ? l.text.size() - stored.size() : 0;
    sites.push_back({l.number, l.column + offset, stored, l.text});
  }
  return sites;
}

// The sets the atoms are read under.
std::vector<tce::ParamSet> checked_sets(const ContractCheckRequest& request,
                                        const tce::TilvarScriptPlan& plan) {
  if (request.use == ContractUse::Backtest) {
    return {request.params != nullptr ? *request.params : tce::ParamSet{}};
  }
  const std::vector<tce::ParamSpec> specs = tce::select_sweep_params(plan);
  if (specs.empty()) return {tce::ParamSet{}};
  std::vector<tce::ParamGrid> grids;
  for (const tce::ParamSpec& spec : specs) grids.push_back({spec.name, tce::param_values(spec)});
  const std::optional<tce::u128> count = tce::valid_combination_count(grids);
  std::vector<tce::ParamSet> sets = count && *count <= kMaxCheckedSets
                                        ? tce::collect_variant_params(grids, kMaxCheckedSets)
                                        : tce::build_unique_variant_param_batch(grids, 2);
  if (sets.empty()) sets.emplace_back();
  return sets;
}

// Where each atom of a line begins, found word by word in the text as written.
std::vector<std::size_t> atom_offsets(std::string_view line,
                                      const std::vector<std::string>& atoms) {
  std::vector<std::size_t> offsets;
  std::size_t cursor = 0;
  for (const std::string& atom : atoms) {
    const std::vector<std::string_view> words = text::split_words(atom);
    std::size_t at = words.empty() ? std::string_view::npos : line.find(words.front(), cursor);
    if (at == std::string_view::npos) at = cursor;
    offsets.push_back(at);
    cursor = at + (words.empty() ? 0 : words.front().size());
  }
  return offsets;
}

std::vector<std::string> external_names(std::string_view atom) {
  std::vector<std::string> names;
  const std::string lowered = text::ascii_lower(atom);
  std::size_t pos = 0;
  constexpr std::string_view kCall = "external(";
  while ((pos = lowered.find(kCall, pos)) != std::string::npos) {
    const std::size_t from = pos + kCall.size();
    const std::size_t close = lowered.find(')', from);
    if (close == std::string::npos) break;
    names.push_back(std::string(atom.substr(from, close - from)));
    pos = close + 1;
  }
  return names;
}

bool has_loose_operator(std::string_view atom, std::string& written) {
  for (std::string_view op : {"<=", ">=", "=<", "=>", "==", "!="}) {
    if (text::contains(atom, op)) {
      written = op;
      return true;
    }
  }
  return false;
}

void check_atom_reading(Checker& c, const ConditionSite& site, std::size_t column,
                        std::string_view written, const std::string& read,
                        const tce::cpu::AtomReading& r, Value& json) {
  const std::string as_read =
      read == written ? "" : " (as the parameters rewrite it: " + code_quoted(read) + ")";
  if (r.external) {
    if (c.request.external != nullptr || c.request.evaluated) {
      for (const std::string& name : external_names(read)) {
        const std::string key = tce::ExternalSeriesContext::normalize_key(name);
        if (c.request.external == nullptr) {
          c.add(site.line, column, Severity::Error, "unknown-series",
                "series " + code_quoted(name) +
                    " is named, but no external series are given: the atom is false at every "
                    "bar (give them with --external FILE, or \"external\" on stdin)");
        } else if (!c.request.external->series.contains(key)) {
          c.add(site.line, column, Severity::Error, "unknown-series",
                "series " + code_quoted(name) + " (looked up as " + code_quoted(key) +
                    ") is not among the external series given: the atom is false at every bar");
        }
      }
    }
    json = Value("external");
    return;
  }
  if (r.row == 0) {
    if (!r.passed_over.empty()) {
      const std::vector<tce::cpu::CatalogueRowView> rows = tce::cpu::catalogue_rows();
      const tce::cpu::CatalogueRowView& row = rows[r.passed_over.front() - 1];
      c.add(site.line, column, Severity::Error, "passed-over",
            code_quoted(written) + as_read + " is false at every bar: the " +
                std::string(row.form) + " form of " + code_quoted(row.name) + " needs " +
                std::string(row.needs) + ", and no other form reads it",
            suggest_atom(read));
    } else {
      c.add(site.line, column, Severity::Error, "unknown-form",
            code_quoted(written) + as_read +
                " matches no condition form: it is false at every bar (the forms are listed in "
                "docs/language.md)",
            suggest_atom(read));
    }
    return;
  }
  json = Value(std::string(r.form));
  if (auto call = unknown_call(read)) {
    c.add(site.line, column, Severity::Error, "unknown-call",
          code_quoted(*call + "(") +
              " is no call the condition forms know: " + code_quoted(written) + " is read by the " +
              std::string(r.form) + " form of " + code_quoted(r.name) + ", with its defaults",
          suggest_atom(read));
    return;
  }
  const bool period_missing =
      !r.call_written && std::any_of(r.defaults.begin(), r.defaults.end(),
                                     [](const auto& d) { return d.starts_with("period "); });
  if (period_missing) {
    std::string period = "period";
    for (const std::string& d : r.defaults) {
      if (d.starts_with("period ")) period = d.substr(7);
    }
    c.add(site.line, column, Severity::Warning, "period-left-out",
          code_quoted(written) + " gives no period for " + code_quoted(r.name) + ": it reads " +
              code_quoted(std::string(r.name) + "(" + period + ")"));
  } else if (!r.defaults.empty()) {
    std::string list;
    for (const std::string& d : r.defaults) list += (list.empty() ? "" : ", ") + d;
    c.add(site.line, column, Severity::Warning, "default-argument",
          code_quoted(written) + as_read + ": the " + std::string(r.form) +
              " form does not read every setting from it, so its defaults apply: " + list);
  }
  std::string op;
  if (r.comparison != 0 && has_loose_operator(read, op)) {
    c.add(site.line, column, Severity::Warning, "operator-read-as",
          code_quoted(op) + " in " + code_quoted(written) + " is read as " +
              code_quoted(std::string(1, r.comparison)) +
              ": the form compares strictly, and the sweep's thresholds do not rewrite it");
  }
}

void check_atoms(Checker& c, const tce::TilvarScriptPlan& plan,
                 const std::vector<ConditionSite>& sites, Value& atoms_json) {
  const std::vector<tce::ParamSet> sets = checked_sets(c.request, plan);
  qjson::Array atoms;
  for (const ConditionSite& site : sites) {
    std::vector<std::string> written;
    for (auto& [connector, atom] : tce::cpu::condition_atoms(site.text)) {
      written.push_back(std::move(atom));
    }
    const std::vector<std::size_t> offsets = atom_offsets(site.text, written);
    // The distinct lines the sets make of this one.
    std::vector<std::string> variants;
    for (const tce::ParamSet& set : sets) {
      std::string line = tce::apply_condition_params(site.text, set);
      if (std::find(variants.begin(), variants.end(), line) == variants.end()) {
        variants.push_back(std::move(line));
      }
    }
    std::vector<std::vector<std::string>> variant_atoms;
    for (const std::string& line : variants) {
      std::vector<std::string> list;
      for (auto& [connector, atom] : tce::cpu::condition_atoms(line)) list.push_back(atom);
      variant_atoms.push_back(std::move(list));
    }
    for (std::size_t k = 0; k < written.size(); ++k) {
      const std::size_t column = site.column + offsets[k];
      // The first reading that matches no form, else the first set's.
      std::string read = variant_atoms.front().size() > k ? variant_atoms.front()[k] : written[k];
      tce::cpu::AtomReading reading = tce::cpu::read_atom(read);
      for (const auto& list : variant_atoms) {
        if (list.size() <= k) continue;
        tce::cpu::AtomReading r = tce::cpu::read_atom(list[k]);
        if (r.row == 0 && !r.external) {
          read = list[k];
          reading = std::move(r);
          break;
        }
      }
      // A written atom that no form reads either is reported as written.
      if (reading.row == 0 && !reading.external && read != written[k]) {
        tce::cpu::AtomReading as_written = tce::cpu::read_atom(written[k]);
        if (as_written.row == 0 && !as_written.external) {
          read = written[k];
          reading = std::move(as_written);
        }
      }
      Value form;
      check_atom_reading(c, site, column, written[k], read, reading, form);
      qjson::Object entry{
          {"line", Value::unsigned_integer(site.line)},
          {"column", Value::unsigned_integer(column)},
          {"text", written[k]},
          {"form", form},
          {"row", reading.row == 0 ? Value() : Value::unsigned_integer(reading.row)}};
      if (c.request.bars) {
        const std::span<const tce::Bar> bars = *c.request.bars;
        std::uint64_t true_on = 0;
        for (std::size_t i = 0; i < bars.size(); ++i) {
          if (tce::cpu::eval_condition(read, bars, i, c.request.external)) ++true_on;
        }
        entry.emplace("trueOnBars", Value::unsigned_integer(true_on));
        if (true_on == 0 && (reading.row != 0 || reading.external)) {
          c.add(site.line, column, Severity::Warning, "never-true",
                code_quoted(written[k]) + " is true on none of the " + std::to_string(bars.size()) +
                    " bars given");
        }
      }
      atoms.emplace_back(std::move(entry));
    }
  }
  atoms_json = std::move(atoms);
}

// "sma(200)" for the place [from, to) of a period or argument, "< 30" for a
// threshold.
std::pair<std::size_t, std::string> place_text(std::string_view line, std::size_t from,
                                               std::size_t to) {
  std::size_t start = from;
  std::size_t end = to;
  if (start > 0 && line[start - 1] == '(') {
    --start;
    while (start > 0 && is_name_char(line[start - 1])) --start;
    if (end < line.size() && line[end] == ')') ++end;
  } else {
    while (start > 0 && line[start - 1] == ' ') --start;
    if (start > 0 && (line[start - 1] == '<' || line[start - 1] == '>' || line[start - 1] == '*')) {
      --start;
    }
  }
  return {start, std::string(line.substr(start, end - start))};
}

Value grid_json(const tce::ParamValues& values) {
  if (auto list = values.list(static_cast<std::size_t>(kMaxCheckedSets))) {
    qjson::Array out;
    for (double v : *list) out.push_back(Value::from_f64(v));
    return out;
  }
  return qjson::Object{{"first", Value::from_f64(values.at(0))},
                       {"last", Value::from_f64(values.at(values.size() - 1))},
                       {"integers", true}};
}

void check_sweep_params(Checker& c, const tce::TilvarScriptPlan& plan,
                        const std::vector<ConditionSite>& sites,
                        const std::vector<DeclaredParam>& declared, Value& json) {
  qjson::Array out;
  std::map<std::string_view, std::string_view> plan_fields;
  for (const tce::SweepRewriteRow& row : tce::sweep_rewrite_rows()) {
    if (!row.plan_field.empty()) plan_fields.emplace(row.param, row.plan_field);
  }
  for (const tce::ParamSpec& spec : tce::select_sweep_params(plan)) {
    const DeclaredParam* first = nullptr;
    for (const DeclaredParam& d : declared) {
      if (d.canonical && *d.canonical == spec.name) {
        first = &d;
        break;
      }
    }
    qjson::Array places;
    std::vector<std::string> described;
    for (const ConditionSite& site : sites) {
      for (const auto& [from, to] : tce::sweep_rewrite_places(site.text, spec.name)) {
        const auto [start, shown] = place_text(site.text, from, to);
        places.emplace_back(qjson::Object{{"line", Value::unsigned_integer(site.line)},
                                          {"column", Value::unsigned_integer(site.column + start)},
                                          {"text", shown}});
        described.push_back(code_quoted(shown) + " in line " + std::to_string(site.line));
      }
    }
    qjson::Object entry{{"name", spec.name},
                        {"declaredName", first != nullptr ? first->spec.name : spec.name},
                        {"line", Value::unsigned_integer(first != nullptr ? first->line : 0)},
                        {"isInteger", spec.is_integer},
                        {"grid", grid_json(tce::param_values(spec))},
                        {"rewrites", std::move(places)}};
    if (auto field = plan_fields.find(spec.name); field != plan_fields.end()) {
      entry.emplace("sets", std::string(field->second));
    }
    out.emplace_back(std::move(entry));
    if (described.size() > 1 && first != nullptr) {
      std::string list;
      for (std::size_t k = 0; k < described.size(); ++k) {
        list += (k == 0 ? "" : k + 1 == described.size() ? " and " : ", ") + described[k];
      }
      c.add(first->line, first->column, Severity::Warning, "rewrite-many-places",
            code_quoted(spec.name) + " rewrites " + std::to_string(described.size()) +
                " places: " + list);
    }
  }
  json = std::move(out);
}

}  // namespace

bool ContractCheck::has_error() const { return first_error() != nullptr; }

bool ContractCheck::has_warning() const {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& d) { return d.severity == Severity::Warning; });
}

const Diagnostic* ContractCheck::first_error() const {
  for (const Diagnostic& d : diagnostics) {
    if (d.severity == Severity::Error) return &d;
  }
  return nullptr;
}

std::optional<std::string_view> nearest_name(std::string_view word,
                                             std::span<const std::string_view> names) {
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view name : names) {
    const std::size_t d = edit_distance(word, name);
    if (!best || d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  const std::size_t allowed = word.size() <= 4 ? 1 : 2;
  if (!best || best_distance == 0 || best_distance > allowed) return std::nullopt;
  return best;
}

ContractCheck check_contract(const ContractCheckRequest& request) {
  Checker c{request, tce::read_contract(request.text), {}};
  ContractCheck result;
  result.sweep_parameters = qjson::Array{};
  result.atoms = qjson::Array{};

  std::map<std::string, std::size_t> seen;  // directive -> line
  std::vector<DeclaredParam> declared;
  std::vector<std::string> ignored;
  std::size_t params_header = 0;
  for (const tce::ContractLine& l : c.reading.lines) {
    using U = tce::ContractLineUse;
    switch (l.use) {
      case U::Header:
        if (l.section == "params" && params_header == 0) params_header = l.number;
        check_header(c, l);
        break;
      case U::Skipped:
        check_skipped(c, l);
        break;
      case U::Exit:
        if (l.dropped) check_dropped(c, l);
        if (l.directive == "timeout" || l.directive == "cooldown") check_count_unit(c, l);
        [[fallthrough]];
      case U::Global:
      case U::Size:
      case U::Strategy: {
        if (l.directive == "capital" || l.directive == "size") check_position(c, l);
        const std::string key(l.directive == "symbol" ? "asset" : l.directive);
        if (key.empty() || key == "signal_exit") break;
        if (auto [at, fresh] = seen.emplace(key, l.number); !fresh) {
          c.warning(l, l.column, "duplicate-directive",
                    code_quoted(key) + " is given again: this line wins over line " +
                        std::to_string(at->second));
          at->second = l.number;
        }
        break;
      }
      case U::Param:
        check_param(c, l, declared, ignored);
        break;
      case U::Failed:
        c.error(l, "parse-error", c.reading.plan.error().message());
        break;
      case U::Blank:
      case U::Comment:
      case U::Condition:
        break;
    }
  }

  if (c.reading.plan) {
    const tce::TilvarScriptPlan& plan = *c.reading.plan;
    const std::vector<ConditionSite> sites = condition_sites(c.reading, plan);
    check_sweep_params(c, plan, sites, declared, result.sweep_parameters);
    check_atoms(c, plan, sites, result.atoms);
    if (request.use == ContractUse::Sweep && tce::select_sweep_params(plan).empty()) {
      std::string why = "the contract declares no sweep parameter, so there is nothing to sweep";
      if (!ignored.empty()) {
        why += "; the param lines left out:";
        for (std::size_t k = 0; k < ignored.size(); ++k) why += (k == 0 ? " " : ", ") + ignored[k];
      } else {
        why += ": declare one in a params: section, e.g. `fast: min=5 max=15 type=int`";
      }
      c.add(params_header != 0 ? params_header : 1, 1, Severity::Error, "no-sweep-parameter",
            std::move(why));
    }
  } else if (c.reading.lines.empty() ||
             c.reading.lines.back().use != tce::ContractLineUse::Failed) {
    c.add(1, 1, Severity::Error, "parse-error", c.reading.plan.error().message());
  }

  std::stable_sort(c.out.begin(), c.out.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  result.diagnostics = std::move(c.out);
  return result;
}

Value diagnostics_to_json(const std::vector<Diagnostic>& diagnostics) {
  qjson::Array out;
  for (const Diagnostic& d : diagnostics) {
    qjson::Object entry{{"line", Value::unsigned_integer(d.line)},
                        {"column", Value::unsigned_integer(d.column)},
                        {"severity", d.severity == Severity::Error ? "error" : "warning"},
                        {"code", d.code},
                        {"message", d.message}};
    if (d.suggestion) entry.emplace("suggestion", *d.suggestion);
    out.emplace_back(std::move(entry));
  }
  return out;
}

std::string diagnostic_line(std::string_view file, const Diagnostic& d) {
  return std::string(file) + ":" + std::to_string(d.line) + ":" + std::to_string(d.column) + ": " +
         (d.severity == Severity::Error ? "error" : "warning") + ": " + d.message + " [" + d.code +
         "]";
}

std::string compiler_lines(std::string_view file, std::string_view contract,
                           const std::vector<Diagnostic>& diagnostics) {
  // The contract's lines as the parser splits them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < contract.size()) {
    std::size_t end = contract.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? contract.size() : end + 1;
    if (end == std::string_view::npos) end = contract.size();
    std::string_view raw = contract.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    lines.push_back(raw);
    start = next;
  }
  std::string out;
  for (const Diagnostic& d : diagnostics) {
    out += diagnostic_line(file, d) + "\n";
    if (d.line >= 1 && d.line <= lines.size()) {
      const std::string_view source = lines[d.line - 1];
      out += "  " + std::string(source) + "\n  ";
      for (std::size_t k = 0; k + 1 < d.column && k < source.size(); ++k) {
        out.push_back(source[k] == '\t' ? '\t' : ' ');
      }
      out += "^\n";
    }
    if (d.suggestion) out += "  did you mean `" + *d.suggestion + "`?\n";
  }
  return out;
}

}  // namespace tilvar
