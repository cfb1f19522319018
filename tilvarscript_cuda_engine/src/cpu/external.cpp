/*
 * Evaluates and compiles comparisons that involve a series supplied from outside the bars, written
 * external(name). An atom is split at a separator into two operands; eval_external_condition
 * resolves both to numbers at bar n and compares them, while compile_external turns the same text
 * into a program atom once. The two paths share the separator and field tables and the
 * moving-average lookup, and must read an operand in the same order to agree. Series are looked up
 * in the context under a normalized key, and a value that cannot be had makes the comparison
 * false.
 */
#include "tilvarscript_cuda_engine/cpu/external.h"

#include <array>
#include <cmath>

#include "cpu/moving_averages.h"
#include "cpu/program.h"
#include "qjson/utf8.h"
#include "tilvarscript_cuda_engine/cpu/readers.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (not empty), or
// 1 for a byte that does not start one: such a byte is a character of its own.
std::size_t utf8_length(std::string_view s) {
  const std::size_t length = qjson::utf8::sequence_length(s);
  return length == 0 ? 1 : length;
}

}  // namespace

// Lowercases ASCII letters, keeps digits and turns each other character into one underscore, so
// "BTC-USD 1h" becomes "btc_usd_1h". A multi-byte UTF-8 character is skipped whole and yields a
// single underscore, not one for each byte.
std::string ExternalSeriesContext::normalize_key(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  std::string key;
  key.reserve(trimmed.size());
  std::size_t k = 0;
  while (k < trimmed.size()) {
    const char c = trimmed[k];
    if (c >= 'A' && c <= 'Z') {
      key.push_back(static_cast<char>(c - 'A' + 'a'));
      ++k;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      key.push_back(c);
      ++k;
    } else {
      key.push_back('_');
      // The step is at least 1 even for a malformed byte, so the loop advances on bad input too.
      k += utf8_length(trimmed.substr(k));
    }
  }
  return key;
}

// Only the requested name is normalized here, so the keys in series must already be in normalized
// form to be found. An unknown name, an index past the end, an empty entry and a NaN or infinite
// entry all give nullopt, so callers have one case to handle.
std::optional<double> ExternalSeriesContext::value(std::string_view name, std::size_t index) const {
  const auto found = series.find(normalize_key(name));
  if (found == series.end() || index >= found->second.size()) return std::nullopt;
  const std::optional<double>& entry = found->second[index];
  if (!entry || !std::isfinite(*entry)) return std::nullopt;
  return entry;
}

namespace cpu {
namespace {

// Matched in lower case as it stands, so atoms have to be lowercased before they reach the
// functions below.
constexpr std::string_view kExternalOpener = "external(";

// The RSI is called as the moving averages are: "rsi(14)".
constexpr NamedMovingAverage kRsiCall{"rsi", program::Indicator::Rsi, rsi};

// The series an operand calls, recognised by its start "name(": a moving
// average or the RSI, or nullptr.
const NamedMovingAverage* called_series(std::string_view t) {
  // Asking for the parenthesis right after the name keeps a name from matching a longer one that
  // begins with it.
  const auto calls = [t](const NamedMovingAverage& s) {
    return t.starts_with(s.name) && t.substr(s.name.size()).starts_with('(');
  };
  for (const NamedMovingAverage& average : kMovingAverages) {
    if (calls(average)) return &average;
  }
  return calls(kRsiCall) ? &kRsiCall : nullptr;
}

// Pairs the member that the evaluator reads with the indicator that the compiler emits, so one row
// serves both paths and they cannot disagree on a field name.
struct BarField {
  std::string_view name;
  double Bar::*member;
  program::Indicator series;  // the same field in the compiled form
};

// Operands naming a field of the bar itself, matched exactly.
constexpr std::array<BarField, 6> kBarFields{{
    {"open", &Bar::open, program::Indicator::Open},
    {"high", &Bar::high, program::Indicator::High},
    {"low", &Bar::low, program::Indicator::Low},
    {"close", &Bar::close, program::Indicator::Close},
    {"price", &Bar::close, program::Indicator::Close},
    {"volume", &Bar::volume, program::Indicator::Volume},
}};

// Where an atom splits into its two operands, and how they are compared.
enum class Comparison : std::uint8_t { CrossesAbove, CrossesBelow, Greater, Less };

struct Separator {
  std::string_view text;
  Comparison comparison;
};

// Searched in this order, not by position in the atom: a crossing is tried before a plain
// comparison. The blanks belong to the match, so "a>b" and "a >= b" contain none of these
// separators.
constexpr std::array<Separator, 4> kSeparators{{
    {" crosses above ", Comparison::CrossesAbove},
    {" crosses below ", Comparison::CrossesBelow},
    {" > ", Comparison::Greater},
    {" < ", Comparison::Less},
}};

// A crossing needs both operands at n - 1 and at n; if one of the four is missing the answer is
// false. Equality counts on the earlier bar only: with the right side at 50, a left side going
// from 50 to 51 crosses above, and one going from 49 to 50 does not yet.
bool crosses(std::string_view left, std::string_view right, Bars bars, std::size_t n,
             const ExternalSeriesContext* context, bool above) {
  // Bar 0 has no predecessor, and n - 1 would wrap around to a huge index.
  if (n == 0) return false;
  const auto left_before = external_operand_value(left, bars, n - 1, context);
  const auto right_before = external_operand_value(right, bars, n - 1, context);
  const auto left_now = external_operand_value(left, bars, n, context);
  const auto right_now = external_operand_value(right, bars, n, context);
  if (!left_before || !right_before || !left_now || !right_now) return false;
  if (above) return *left_before <= *right_before && *left_now > *right_now;
  return *left_before >= *right_before && *left_now < *right_now;
}

bool compares(std::string_view left, std::string_view right, Bars bars, std::size_t n,
              const ExternalSeriesContext* context, bool greater) {
  const auto left_now = external_operand_value(left, bars, n, context);
  const auto right_now = external_operand_value(right, bars, n, context);
  if (!left_now || !right_now) return false;
  return greater ? *left_now > *right_now : *left_now < *right_now;
}

}  // namespace

// Tries the readings from most to least specific: external series, prev_close, bar field, called
// average or RSI, then a numeric literal. The readings that use the bars check n against
// bars.size(), an external series checks its own length, and a literal holds at any n. The result
// can still be NaN when a bar holds one; the comparisons then come out false.
std::optional<double> external_operand_value(std::string_view operand, Bars bars, std::size_t n,
                                             const ExternalSeriesContext* context) {
  std::string_view t = text::trim(operand);
  while (t.size() >= 3 && t.front() == '(' && t.back() == ')') {
    t = text::trim(t.substr(1, t.size() - 2));
  }
  if (t.empty()) return std::nullopt;

  // The size test leaves room for the closing parenthesis after the opener, so the length computed
  // for the name cannot wrap below zero.
  if (t.size() > kExternalOpener.size() && t.starts_with(kExternalOpener) && t.back() == ')') {
    if (context == nullptr) return std::nullopt;
    const std::string_view name =
        t.substr(kExternalOpener.size(), t.size() - kExternalOpener.size() - 1);
    return context->value(name, n);
  }

  if (t == "prev_close") {
    if (n == 0 || n >= bars.size()) return std::nullopt;
    return bars[n - 1].close;
  }
  for (const BarField& field : kBarFields) {
    if (t != field.name) continue;
    if (n >= bars.size()) return std::nullopt;
    return bars[n].*field.member;
  }

  if (const NamedMovingAverage* average = called_series(t)) {
    const auto periods = periods_in(t, average->name);
    // A call without a readable period has no value; when several are read, the first is used.
    if (periods.empty() || n >= bars.size()) return std::nullopt;
    return average->function(bars, n, periods.front());
  }

  const auto number = text::parse_number(t);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// NotExternal sends the caller on to other evaluators, whereas False is final. An atom that
// mentions an external series therefore never falls through, even with no context or no separator.
// In "external(x) > 50" the operands are "external(x)" and "50".
ExternalAnswer eval_external_condition(std::string_view atom, Bars bars, std::size_t n,
                                       const ExternalSeriesContext* context) {
  if (atom.find(kExternalOpener) == std::string_view::npos) return ExternalAnswer::NotExternal;
  if (context == nullptr) return ExternalAnswer::False;
  for (const Separator& separator : kSeparators) {
    const std::size_t at = atom.find(separator.text);
    if (at == std::string_view::npos) continue;
    const std::string_view left = atom.substr(0, at);
    const std::string_view right = atom.substr(at + separator.text.size());
    bool holds = false;
    switch (separator.comparison) {
      case Comparison::CrossesAbove:
        holds = crosses(left, right, bars, n, context, true);
        break;
      case Comparison::CrossesBelow:
        holds = crosses(left, right, bars, n, context, false);
        break;
      case Comparison::Greater:
        holds = compares(left, right, bars, n, context, true);
        break;
      case Comparison::Less:
        holds = compares(left, right, bars, n, context, false);
        break;
    }
    return holds ? ExternalAnswer::True : ExternalAnswer::False;
  }
  return ExternalAnswer::False;
}

namespace program {
namespace {

// external_operand_value read once, for a run with a context.
Operand operand(std::string_view text) {
  std::string_view t = text::trim(text);
  while (t.size() >= 3 && t.front() == '(' && t.back() == ')') {
    t = text::trim(t.substr(1, t.size() - 2));
  }
  if (t.empty()) return {};

  if (t.size() > kExternalOpener.size() && t.starts_with(kExternalOpener) && t.back() == ')') {
    const std::string_view name =
        t.substr(kExternalOpener.size(), t.size() - kExternalOpener.size() - 1);
    SeriesSpec spec = series(Indicator::External);
    // Normalizing at compile time stores the key in the form that the context's lookup uses.
    spec.name = ExternalSeriesContext::normalize_key(name);
    return of(std::move(spec));
  }
  if (t == "prev_close") return of(series(Indicator::PrevClose));
  for (const BarField& field : kBarFields) {
    if (t == field.name) return of(series(field.series));
  }
  if (const NamedMovingAverage* average = called_series(t)) {
    const auto periods = periods_in(t, average->name);
    if (periods.empty()) return {};
    return of(series(average->indicator, periods.front()));
  }
  const auto value = text::parse_number(t);
  if (!value || !std::isfinite(*value)) return {};
  return number(*value);
}

}  // namespace

// Returns nullopt for an atom without an external series, and never() where the evaluator would
// answer False at every bar: with no context or no separator.
std::optional<Atom> compile_external(std::string_view atom, const ExternalSeriesContext* context) {
  if (atom.find(kExternalOpener) == std::string_view::npos) return std::nullopt;
  if (context == nullptr) return never();
  for (const Separator& separator : kSeparators) {
    const std::size_t at = atom.find(separator.text);
    if (at == std::string_view::npos) continue;
    Operand left = operand(atom.substr(0, at));
    Operand right = operand(atom.substr(at + separator.text.size()));
    switch (separator.comparison) {
      case Comparison::CrossesAbove:
        return cross_up(std::move(left), std::move(right));
      case Comparison::CrossesBelow:
        // Crossing below is crossing above with the sides exchanged: left >= right before and left
        // < right now is the same as right <= left before and right > left now. Less is built from
        // greater in the same way.
        return cross_up(std::move(right), std::move(left));
      case Comparison::Greater:
        return greater(std::move(left), std::move(right));
      case Comparison::Less:
        return greater(std::move(right), std::move(left));
    }
  }
  return never();
}

}  // namespace program
}  // namespace cpu
}  // namespace tilvarscript_cuda_engine
