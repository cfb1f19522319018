// Prints docs/language.md, the reference of the contract language, from the
// engine's own tables: the parser's sections and directives, the condition
// catalogue, the sweep vocabulary with its rewrite rows, and the constants of
// the quality score. scripts/check-language-reference compares its output with
// the committed file and checks every example with `tilvar check`.
//
//   language-reference > docs/language.md
//   language-reference --examples DIR   # each example as a contract file in DIR
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/value.h"
#include "tilvarscript_cuda_engine/cpu/catalogue_view.h"
#include "tilvarscript_cuda_engine/parser.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace {

namespace tce = tilvarscript_cuda_engine;

std::string number(double v) {
  std::string t = qjson::canonical_json::write(qjson::Value::from_f64(v));
  if (t.ends_with(".0")) t.resize(t.size() - 2);
  return t;
}

std::string joined(const std::vector<std::string_view>& texts, std::string_view quote,
                   std::string_view separator) {
  std::string out;
  for (std::string_view t : texts) {
    if (!out.empty()) out += separator;
    out.append(quote);
    out.append(t);
    out.append(quote);
  }
  return out;
}

// Markdown table cells hold no "|".
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The example contracts of the reference: the worked contract, and one per
// condition form.
std::string worked_contract() {
  std::string text = "# Buys an EMA crossover while the RSI is below 70\n";
  for (const tce::ContractDirective& d : tce::contract_directives()) {
    // "symbol" names the asset again.
    if (d.section == "any" && d.keyword != "symbol") text += std::string(d.example) + "\n";
  }
  text += "\nentry:\n";
  for (const tce::ContractDirective& d : tce::contract_directives()) {
    if (d.section == "entry" || d.keyword == "condition") {
      if (d.keyword == "condition") {
        text += "  condition: ema(12) crosses above ema(26)\n  and rsi(14) < 70\n";
      } else {
        text += "  " + std::string(d.example) + "\n";
      }
    }
  }
  text += "\nexit:\n";
  for (const tce::ContractDirective& d : tce::contract_directives()) {
    if (d.section == "exit") text += "  " + std::string(d.example) + "\n";
  }
  text +=
      "\nparams:\n  fast: min=5 max=15 type=int\n  slow: min=20 max=40 type=int\n"
      "  rsi_threshold: min=55 max=80\n  take_profit_pct: min=2 max=6\n";
  return text;
}

std::string form_contract(std::string_view atom) {
  return "entry:\n  condition: " + std::string(atom) + "\n";
}

// snake_case of a canonical name: "rsiLowerThreshold" -> "rsi_lower_threshold".
std::string snake(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Spellings that map to `canonical`, each confirmed by the engine's own rule.
std::vector<std::string> spellings(std::string_view canonical) {
  std::vector<std::string> candidates = {std::string(canonical), snake(canonical)};
  for (std::string_view alias : tce::sweep_param_aliases(canonical)) {
    candidates.emplace_back(alias);
  }
  constexpr std::string_view kLength = "Length";
  if (canonical.ends_with(kLength)) {
    candidates.push_back(snake(canonical.substr(0, canonical.size() - kLength.size())) + "_period");
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (tce::canonical_sweep_param_name(c) != canonical) continue;
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == c;
    if (!seen) out.push_back(c);
  }
  return out;
}

void print_reference(std::ostream& out) {
  out << "# The contract language\n\n"
         "<!-- Written by tools/language-reference from the engine's tables; do not edit. "
         "scripts/check-language-reference fails when this file differs from what it prints. "
         "-->\n\n"
         "A contract is plain text, read line by line. `tilvar check CONTRACT_FILE` says what "
         "the engine does with every line of one; `backtest`, `sweep` and `walk-forward` refuse "
         "a contract it finds an error in unless given `--lenient`.\n\n";

  out << "## A whole contract\n\n```text\n" << worked_contract() << "```\n\n";

  out << "## Lines and sections\n\n"
         "Each line is trimmed; empty lines and lines that begin with `#` are skipped (a `#` "
         "later in a line is part of it). A line that ends with `:` opens the section it names "
         "(trimmed, any case). The sections whose lines count are:\n\n";
  std::vector<std::string_view> sections(tce::contract_sections().begin(),
                                         tce::contract_sections().end());
  out << joined(sections, "`", ", ")
      << ".\n\nLines in any other section, lines before the first header and lines no "
         "rule reads are skipped; `tilvar check` reports each one. A directive written with no "
         "value (`timeout:` alone) ends with `:` and so opens a section: the lines after it are "
         "skipped.\n\n";

  out << "## Directives\n\n| directive | where | value | example |\n|---|---|---|---|\n";
  for (const tce::ContractDirective& d : tce::contract_directives()) {
    out << "| `" << d.keyword << "` | " << d.section << " | " << cell(d.value) << " | `"
        << cell(d.example) << "` |\n";
  }
  out << "\nA directive given twice keeps the later value (`signal_exit` may be given only "
         "once). In the exit section, `take_profit` and `stop_loss` need a `%` or an ATR "
         "multiple and `trailing_stop` needs a `%`: a value without is dropped. `timeout` and "
         "`cooldown` count bars; a unit after the number is not read (`10 days` is 10 bars).\n\n";

  out << "## Param lines\n\n"
         "In the params section, `NAME: min=A max=B [default=C] [type=int]` declares a sweep "
         "parameter. Without `default=` it is the midpoint; `type=int` makes the grid every "
         "integer from min to max; any other type word makes the parameter real-valued. A "
         "real-valued grid holds the bounds, the integers between them (or 14 evenly spaced "
         "points when more than 17 integers lie between) and the default. Only names of the "
         "vocabulary below take part in the sweep.\n\n";

  out << "## Condition lines\n\n"
         "In the entry section (`entry`) and the short sections (`short`, `short_entry`), "
         "`condition: TEXT` adds a line, and a line that begins with `and ` or `or ` adds a line "
         "joined to the ones before by that word. Each line is cut into atoms at the words `and` "
         "and `or` (any case); `and` binds tighter than `or`, and parentheses do not group. An "
         "atom is lowered and recognised by substring tests against the forms below, tried in "
         "order: the first form whose test holds and whose needs are met decides. An atom no "
         "form decides is false at every bar. Comparisons are strict, and a form reads `<` or "
         "`>` anywhere in the atom: `<=` decides like `<`. Settings that do not read (a call "
         "with several arguments where one period is read, a word in place of a number) take "
         "the form's defaults. An atom holding `external(NAME)` compares series given from "
         "outside the bars with ` > `, ` < `, ` crosses above ` or ` crosses below `; without "
         "them it is false.\n\n"
         "| # | form | the lowered atom contains | needs | defaults | example |\n"
         "|---|---|---|---|---|---|\n";
  for (const tce::cpu::CatalogueRowView& row : tce::cpu::catalogue_rows()) {
    std::string test = joined(row.all, "`", " and ");
    if (!row.any.empty()) {
      test += std::string(test.empty() ? "" : " and ") + "(" + joined(row.any, "`", " or ") + ")";
    }
    if (!row.none.empty()) test += ", not " + joined(row.none, "`", " nor ");
    out << "| " << row.number << " | " << row.form << " | " << cell(test) << " | "
        << (row.needs.empty() ? "" : std::string(row.needs)) << " | " << row.defaults << " | `"
        << cell(row.example) << "` |\n";
  }

  out << "\n## Sweep parameters\n\n"
         "A declared name counts when its letters and digits, in any case, spell a name below "
         "(so `rsi_threshold`, `rsiThreshold` and `RSI-Threshold` are one name), or one of the "
         "listed aliases. Names are taken in this order, which is the order of every parameter "
         "set. A name rewrites the condition lines as text: a period or argument of a call by "
         "its position, or the number after the first `<` or `>` that has one (whatever the "
         "indicator beside it); the exit names set a plan field. `tilvar check` names every "
         "place a declared name rewrites. `--set NAME=VALUE` takes the same spellings.\n\n"
         "| name | spellings | value | rewrites |\n|---|---|---|---|\n";
  for (const tce::SweepRewriteRow& row : tce::sweep_rewrite_rows()) {
    std::vector<std::string_view> shown;
    const std::vector<std::string> names = spellings(row.param);
    for (const std::string& n : names) shown.push_back(n);
    std::string what;
    if (!row.plan_field.empty()) {
      what = "sets " + std::string(row.plan_field);
    } else {
      for (const std::string& rw : row.rewrites) {
        what += (what.empty() ? "" : ", then ") + rw;
      }
    }
    out << "| `" << row.param << "` | " << joined(shown, "`", ", ") << " | "
        << (row.plan_field.empty() ? (row.integer ? "integer" : "real") : "real") << " | "
        << cell(what) << " |\n";
  }

  out << "\n## The candidate universe\n\n"
         "The declared sweep parameters, in the order above, make a Cartesian grid: the first "
         "parameter is the most significant digit and the last varies fastest. A set is valid "
         "when `slow` rounds above `fast` and `macdSlow` rounds above `macdFast` (each rule only "
         "when both names are declared). A universe of U candidates is every valid set, in "
         "index order, when there are at most U of them; otherwise U picks spread evenly over "
         "the Cartesian index, each the next valid set at or after its target. A universe "
         "larger than the valid sets is refused with the number the grid holds.\n\n";

  const tce::QualityScoreConstants q = tce::quality_score_constants();
  out << "## qualityScore\n\n"
         "Each candidate's run is scored against the buy-and-hold return of the same bars "
         "(benchmark, percent). A run that closed no trade scores "
      << number(tce::kNoTradeQualityScore)
      << ", below anything a trading run can reach, so that it is never chosen over one that "
         "traded. Otherwise, with return the run's return in percent, trades its closed trades, "
         "drawdown its largest drawdown in percent and win rate its share of winning trades in "
         "percent:\n\n"
         "- r = (return − benchmark) × "
      << number(q.excess_return_weight) << " + return\n- a = min(trades ÷ "
      << number(q.activity_full_at) << ", 1) × " << number(q.activity_credit)
      << "\n- s = a + r, plus (" << number(q.thin_sample_penalty) << ") when trades < "
      << q.thin_sample_trades << "\n- d = max(drawdown + " << number(q.drawdown_allowance)
      << ", 0) × " << number(q.drawdown_weight) << "\n- w = (win rate + "
      << number(q.win_rate_pivot) << ") × " << number(q.win_rate_weight)
      << "\n- qualityScore = round((w + (d + s)) × " << number(q.resolution) << ") ÷ "
      << number(q.resolution)
      << ", rounding half away from zero\n\n"
         "The best candidate is the first with the highest score; only a strictly higher score "
         "replaces it.\n";
}

int write_examples(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files = {{"contract.tilvar", worked_contract()}};
  for (const tce::cpu::CatalogueRowView& row : tce::cpu::catalogue_rows()) {
    files.emplace_back("form-" + std::to_string(row.number) + ".tilvar",
                       form_contract(row.example));
  }
  for (const auto& [name, text] : files) {
    std::ofstream file(dir + "/" + name, std::ios::binary);
    file << text;
    if (!file) {
      std::cerr << "cannot write " << dir << "/" << name << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--examples") == 0) return write_examples(argv[2]);
  if (argc != 1) {
    std::cerr << "usage: language-reference [--examples DIR]\n";
    return 2;
  }
  std::ostringstream text;
  print_reference(text);
  std::cout << text.str();
  return std::cout.good() ? 0 : 1;
}
