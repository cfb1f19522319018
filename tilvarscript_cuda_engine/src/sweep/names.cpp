// The sweep vocabulary: canonical names, how declared names map onto them and
// which of a plan's declarations take part in the sweep.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sweep/internal.h"
#include "tilvarscript_cuda_engine/sweep.h"

namespace tilvarscript_cuda_engine {
namespace sweep_detail {

// Turns the parameter names a plan declares into one fixed vocabulary and picks the declarations
// that a sweep varies. A declared name is stripped to lowercase letters and digits, then tried
// against the canonical table, the alias list and finally with a trailing "period" swapped for
// "length". select_sweep_params maps each declaration once and then walks the table, so its output
// follows table order and not declaration order. That order carries on into the grids, where the
// first one is the most significant digit of a Cartesian index, so reordering the table renumbers
// candidates.
const std::array<std::string_view, kCanonicalCount> kCanonicalNames = {
    "fast",
    "slow",
    "smaLength",
    "emaLength",
    "rmaLength",
    "rsiLength",
    "rsiThreshold",
    "rsiLowerThreshold",
    "rsiUpperThreshold",
    "stochLength",
    "stochThreshold",
    "stochLowerThreshold",
    "stochUpperThreshold",
    "cciLength",
    "cciThreshold",
    "cciLowerThreshold",
    "cciUpperThreshold",
    "rocLength",
    "rocThreshold",
    "rocLowerThreshold",
    "rocUpperThreshold",
    "cmoLength",
    "cmoThreshold",
    "cmoLowerThreshold",
    "cmoUpperThreshold",
    "changeLength",
    "changeThreshold",
    "changeLowerThreshold",
    "changeUpperThreshold",
    "momLength",
    "momThreshold",
    "momLowerThreshold",
    "momUpperThreshold",
    "wprLength",
    "wprThreshold",
    "wprLowerThreshold",
    "wprUpperThreshold",
    "williamsLength",
    "williamsThreshold",
    "adxLength",
    "adxSmoothing",
    "adxThreshold",
    "mfiLength",
    "mfiThreshold",
    "mfiLowerThreshold",
    "mfiUpperThreshold",
    "obvThreshold",
    "obvLowerThreshold",
    "obvUpperThreshold",
    "wmaLength",
    "hmaLength",
    "almaLength",
    "vwmaLength",
    "macdFast",
    "macdSlow",
    "macdSignal",
    "bbLength",
    "bbMultiplier",
    "keltnerLength",
    "keltnerMultiplier",
    "supertrendLength",
    "supertrendMultiplier",
    "sarStart",
    "sarIncrement",
    "sarMax",
    "linregLength",
    "linregOffset",
    "atrLength",
    "atrMultiplier",
    "volumeLength",
    "channelLength",
    "takeProfitPct",
    "stopLossPct",
    "timeoutBars",
    "trailingStopPct",
    "cooldownBars",
};

namespace {

constexpr char lower_ascii(char c) {
  // Upper and lower case ASCII letters lie 32 apart; any other byte, including parts of UTF-8
  // sequences, passes through unchanged whatever the locale.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

constexpr bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ASCII letters and digits only, letters lowered.
std::string normalise(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Separators vanish here, so "rsi_length", "RSI Length" and "rsiLength" all become
    // "rsilength".
    if (is_ascii_alnum(c)) out.push_back(lower_ascii(c));
  }
  return out;
}

// Normalised forms of the table, built once.
const std::array<std::string, kCanonicalCount>& normalised_table() {
  // A function-local static is initialised on the first call, safely even when threads race to it,
  // and the returned reference stays valid afterwards.
  static const std::array<std::string, kCanonicalCount> table = [] {
    std::array<std::string, kCanonicalCount> t;
    for (std::size_t i = 0; i < kCanonicalCount; ++i) t[i] = normalise(kCanonicalNames[i]);
    return t;
  }();
  return table;
}

std::optional<std::string_view> lookup_normalised(std::string_view n) {
  const auto& table = normalised_table();
  for (std::size_t i = 0; i < kCanonicalCount; ++i) {
    // Position i is the same name in both tables, so the match on the normalised form returns the
    // canonical spelling.
    if (table[i] == n) return kCanonicalNames[i];
  }
  return std::nullopt;
}

// The left side must already be in the form normalise produces, since it is compared as it stands.
// The right side must match a table entry exactly, because select_sweep_params compares it with
// ==.
struct Alias {
  std::string_view normalised;
  std::string_view canonical;
};

// A min and a max name share one threshold, so a plan declaring both keeps only the one declared
// first. "fastperiod" and "slowperiod" need entries because the period rule would make
// "fastlength" and "slowlength", which the table lacks.
constexpr std::array<Alias, 18> kAliases = {{
    {"rsimin", "rsiThreshold"},
    {"rsimax", "rsiThreshold"},
    {"ccimin", "cciThreshold"},
    {"ccimax", "cciThreshold"},
    {"rocmin", "rocThreshold"},
    {"rocmax", "rocThreshold"},
    {"cmomin", "cmoThreshold"},
    {"cmomax", "cmoThreshold"},
    {"adxmin", "adxThreshold"},
    {"adxmax", "adxThreshold"},
    {"mfimin", "mfiThreshold"},
    {"mfimax", "mfiThreshold"},
    {"stochmin", "stochThreshold"},
    {"stochmax", "stochThreshold"},
    {"stoploss", "stopLossPct"},
    {"fastperiod", "fast"},
    {"slowperiod", "slow"},
    {"takeprofit", "takeProfitPct"},
}};

}  // namespace

std::optional<std::size_t> canonical_index(std::string_view canonical) {
  for (std::size_t i = 0; i < kCanonicalCount; ++i) {
    if (kCanonicalNames[i] == canonical) return i;
  }
  return std::nullopt;
}

bool names_match(std::string_view a, std::string_view b) {
  // Equal lengths make b[i] valid in the loop. Punctuation counts here, unlike in normalise:
  // "macd_fast" does not match "macdFast".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::optional<double> find_param(const ParamSet& set, std::string_view name) {
  for (const auto& [key, value] : set) {
    if (names_match(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace sweep_detail

// The returned view refers to static table or alias text, so it outlives both the argument and the
// local normalised string.
std::optional<std::string_view> canonical_sweep_param_name(std::string_view declared) {
  using namespace sweep_detail;
  const std::string n = normalise(declared);
  if (auto direct = lookup_normalised(n)) return direct;
  for (const Alias& alias : kAliases) {
    if (alias.normalised == n) return alias.canonical;
  }
  constexpr std::string_view kPeriod = "period";
  if (n.size() >= kPeriod.size() && std::string_view(n).ends_with(kPeriod)) {
    // "smaPeriod" arrives as "smaperiod", becomes "smalength" and yields smaLength. A bare
    // "period" becomes "length", which is not in the table, so it maps to nothing.
    std::string length_form = n.substr(0, n.size() - kPeriod.size());
    length_form += "length";
    return lookup_normalised(length_form);
  }
  return std::nullopt;
}

std::vector<ParamSpec> select_sweep_params(const TilvarScriptPlan& plan) {
  using namespace sweep_detail;
  // Map each declaration once; the table walk then takes the first declaration
  // of every canonical name.
  std::vector<std::optional<std::string_view>> mapped;
  mapped.reserve(plan.params.size());
  // Entry i belongs to plan.params[i]; names outside the vocabulary stay as nullopt and are
  // skipped below.
  for (const ParamSpec& spec : plan.params) mapped.push_back(canonical_sweep_param_name(spec.name));

  std::vector<ParamSpec> selected;
  for (std::string_view canonical : kCanonicalNames) {
    for (std::size_t i = 0; i < plan.params.size(); ++i) {
      if (mapped[i] && *mapped[i] == canonical) {
        ParamSpec spec = plan.params[i];
        // The rename lets the crossover rules find their grids by exact name. It is done on a
        // copy, so the plan keeps its declared names.
        spec.name = std::string(canonical);
        selected.push_back(std::move(spec));
        // Only the first declaration of a canonical name counts: with slow, fastPeriod and fast
        // declared in that order, the result is fast (from fastPeriod), then slow.
        break;
      }
    }
  }
  return selected;
}

std::span<const std::string_view> canonical_sweep_param_names() {
  return sweep_detail::kCanonicalNames;
}

std::vector<std::string_view> sweep_param_aliases(std::string_view canonical) {
  std::vector<std::string_view> out;
  for (const sweep_detail::Alias& alias : sweep_detail::kAliases) {
    if (alias.canonical == canonical) out.push_back(alias.normalised);
  }
  return out;
}

}  // namespace tilvarscript_cuda_engine
