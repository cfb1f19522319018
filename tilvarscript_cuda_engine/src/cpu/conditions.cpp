/*
 * Decides at one bar whether a list of text condition lines allows an entry. should_enter cuts a
 * line into atoms with condition_atoms, passes them one at a time to eval_condition and folds the
 * answers into an Or of And-groups. eval_condition lowercases the atom, offers it to the
 * external-series evaluator first and falls back to the catalogue. No state is kept here between
 * calls.
 */
#include "tilvarscript_cuda_engine/cpu/conditions.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/catalogue.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvarscript_cuda_engine::cpu {
namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text::starts_with(s, prefix)) return true;
  }
  return false;
}

std::string join_words(const std::vector<std::string_view>& words) {
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace

// A connector counts only with a blank after it, so "order > 1" is not read as "or". Text without
// one comes back as And, which is how separate lines combine by default.
std::pair<ConditionConnector, std::string_view> leading_connector(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.size() >= 3 && starts_with_any(trimmed, {"or ", "OR ", "Or "})) {
    return {ConditionConnector::Or, text::trim(trimmed.substr(3))};
  }
  if (trimmed.size() >= 4 && starts_with_any(trimmed, {"and ", "AND ", "And "})) {
    return {ConditionConnector::And, text::trim(trimmed.substr(4))};
  }
  return {ConditionConnector::And, trimmed};
}

std::string normalize_condition_atom(std::string_view text) {
  std::string_view s = text::trim(text);
  for (;;) {
    s = text::trim(s);
    if (s.empty() || s.front() != '(' || s.back() != ')') break;
    // The outer pair is removed only when the first "(" closes at the last ")".
    int depth = 0;
    bool scanned_to_end = true;
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '(') {
        ++depth;
      } else if (s[k] == ')') {
        // In "(a) > (b)" the first pair closes at k = 2 with text still to come, so nothing is
        // stripped, while "((a))" loses both pairs in two rounds.
        if (depth == 1 && k + 1 != s.size()) {
          scanned_to_end = false;
          break;
        }
        --depth;
      }
      if (depth < 0) {
        scanned_to_end = false;
        break;
      }
    }
    if (!scanned_to_end || depth != 0) break;
    s = s.substr(1, s.size() - 2);
  }
  return std::string(s);
}

std::vector<std::pair<ConditionConnector, std::string>> condition_atoms(std::string_view line) {
  const auto leading = leading_connector(line);
  ConditionConnector pending = leading.first;
  std::vector<std::pair<ConditionConnector, std::string>> atoms;
  std::vector<std::string_view> buffer;
  // Uses the value pending has at the call, so it must run before the next connector overwrites
  // pending. An empty buffer adds no atom: of two connectors in a row, the last one counts.
  const auto flush = [&] {
    if (buffer.empty()) return;
    atoms.emplace_back(pending, normalize_condition_atom(join_words(buffer)));
    buffer.clear();
  };
  for (std::string_view word : text::split_words(leading.second)) {
    const std::string lowered = text::ascii_lower(word);
    if (lowered == "and" || lowered == "or") {
      flush();
      pending = lowered == "or" ? ConditionConnector::Or : ConditionConnector::And;
    } else {
      buffer.push_back(word);
    }
  }
  flush();
  return atoms;
}

// And binds tighter than Or: group is the running And-group, any the Or of the groups already
// closed. For "a or b and c" with only a true, reaching b sets any to true, group ends false and
// the result is true. The first atom's connector is ignored, and no atoms at all give false.
bool should_enter(const std::vector<std::string>& conditions, Bars bars, std::size_t i,
                  const ExternalSeriesContext* context) {
  bool seen = false;
  bool group = false;
  bool any = false;
  for (const std::string& line : conditions) {
    for (const auto& [connector, atom] : condition_atoms(line)) {
      // Every atom is evaluated, even once the answer is known.
      const bool v = eval_condition(atom, bars, i, context);
      if (!seen) {
        group = v;
        seen = true;
      } else if (connector == ConditionConnector::Or) {
        any = any || group;
        group = v;
      } else {
        group = group && v;
      }
    }
  }
  return seen && (any || group);
}

bool eval_condition(std::string_view atom, Bars bars, std::size_t i,
                    const ExternalSeriesContext* context) {
  const std::string lowered = text::ascii_lower(leading_connector(atom).second);
  switch (eval_external_condition(lowered, bars, i, context)) {
    case ExternalAnswer::True:
      return true;
    case ExternalAnswer::False:
      return false;
    case ExternalAnswer::NotExternal:
      break;
  }
  // Tested only after the external answer, since external series are bounded by their own length,
  // while the catalogue requires i < bars.size().
  if (i >= bars.size()) return false;
  return eval_catalogue(lowered, bars, i);
}

}  // namespace tilvarscript_cuda_engine::cpu
