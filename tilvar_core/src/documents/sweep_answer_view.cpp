#include "tilvar_core/documents/sweep_answer_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "tilvar_core/documents/check_table.h"
#include "tilvar_core/documents/member_types.h"
#include "tilvar_core/documents/receipt_keys.h"
#include "tilvar_core/evaluation/universe_evaluation.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/rules/score_order.h"
#include "tilvar_core/rules/seal.h"

namespace tilvar {

using qjson::Value;
namespace keys = sweep_answer_keys;
namespace summary_keys = receipt_keys;

namespace {

using CheckResult = tl::expected<void, std::string>;

tl::unexpected<std::string> found(std::string detail) { return tl::unexpected(std::move(detail)); }

tl::unexpected<std::string> malformed(std::string_view pointer, std::string_view wanted) {
  std::string text(1, '/');
  text.append(pointer).append(" is not ").append(wanted);
  return found(std::move(text));
}

// The members every piece of one sweep has alike, and the answer's own.
constexpr std::string_view kSharedMembers[] = {
    keys::kBarsFingerprint,
    keys::kBenchmarkReturnPct,
    keys::kContractSha256,
    keys::kDiagnostics,
    keys::kExternalSha256,
    keys::kFeeBps,
    keys::kFrom,
    keys::kTo,
    keys::kUniverseSize,
    keys::kWarnings,
    keys::kWindowTimes,
};
constexpr std::string_view kOwnMembers[] = {
    keys::kBestGlobalIndex, keys::kCandidates, keys::kCandidatesEvaluated,
    keys::kFingerprint,     keys::kOk,         keys::kRange,
    keys::kSchema,          keys::kSweepId,    keys::kTop,
};

bool is_address(const Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  return std::all_of(value->as_string().begin(), value->as_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A real as every document writes one: a float, or null.
bool is_real_member(const Value* value) { return value != nullptr && is_real_or_null(*value); }

double real_of(const Value& value) { return *real_or_null(&value); }

tl::expected<SweepRange, std::string> range_of(const Value& value, std::string_view pointer) {
  if (!value.is_array() || value.as_array().size() != 2 ||
      value.as_array()[0].kind() != qjson::Kind::Unsigned ||
      value.as_array()[1].kind() != qjson::Kind::Unsigned ||
      value.as_array()[0].as_unsigned() >= value.as_array()[1].as_unsigned()) {
    return malformed(pointer, "a range [start, end] with start below end");
  }
  return SweepRange{value.as_array()[0].as_unsigned(), value.as_array()[1].as_unsigned()};
}

// "params" is a list of [name, number or null] pairs.
bool is_param_list(const Value* value) {
  if (value == nullptr || !value->is_array()) return false;
  return std::all_of(value->as_array().begin(), value->as_array().end(), [](const Value& pair) {
    return pair.is_array() && pair.as_array().size() == 2 && pair.as_array()[0].is_string() &&
           is_real_member(&pair.as_array()[1]);
  });
}

bool is_metric_summary(const Value* value) {
  if (value == nullptr || !value->is_object() ||
      value->as_object().size() !=
          summary_keys::kSummaryCounts.size() + summary_keys::kSummaryReals.size()) {
    return false;
  }
  for (std::string_view key : summary_keys::kSummaryCounts) {
    const Value* count = value->find(key);
    if (count == nullptr || count->kind() != qjson::Kind::Unsigned) return false;
  }
  for (std::string_view key : summary_keys::kSummaryReals) {
    if (!is_real_member(value->find(key))) return false;
  }
  return true;
}

// What the checks have established so far; each check reads what those before
// it established and adds its part of the answer.
struct Verification {
  Value document;
  std::string fingerprint;
  SweepAnswer answer;
};

CheckResult check_envelope(Verification& v) {
  const Value& document = v.document;
  if (!document.is_object()) return found("the document is not a JSON object");
  const Value* schema = document.find(keys::kSchema);
  if (schema == nullptr || !(*schema == Value(kSweepAnswerSchema))) {
    if (schema == nullptr && document.find(keys::kCandidates) != nullptr &&
        document.find(keys::kCandidatesEvaluated) == nullptr) {
      return found(
          "the document is a listing (a sweep without --bars), which names no inputs and is not "
          "sealed; only evaluated answers are");
    }
    return found("the schema is not " + std::string(kSweepAnswerSchema));
  }
  const Value* ok = document.find(keys::kOk);
  if (ok == nullptr || !(*ok == Value(true))) return found("the answer is not \"ok\": true");
  const Value* fingerprint = document.find(keys::kFingerprint);
  if (fingerprint == nullptr || !fingerprint->is_string()) {
    return found(std::string("the document has no ") + keys::kFingerprint + " string");
  }
  const Value* id = document.find(keys::kSweepId);
  if (id == nullptr || !id->is_string()) {
    return found(std::string("the document has no ") + keys::kSweepId + " string");
  }
  v.fingerprint = fingerprint->as_string();
  v.answer.id = id->as_string();
  return {};
}

CheckResult check_fingerprint(Verification& v) {
  return check_seal_fingerprint(v.document.as_object(), kSweepAnswerSeal, "the answer");
}

CheckResult check_id(Verification& v) {
  return check_seal_id(v.answer.id, v.fingerprint, kSweepAnswerSeal);
}

CheckResult check_shared_members(const Value& document) {
  for (const char* key : {keys::kBarsFingerprint, keys::kContractSha256}) {
    if (!is_address(document.find(key))) return malformed(key, "a SHA-256 of 64 digits");
  }
  if (document.find(keys::kExternalSha256) != nullptr &&
      !is_address(document.find(keys::kExternalSha256))) {
    return malformed(keys::kExternalSha256, "a SHA-256 of 64 digits");
  }
  const Value* fee = document.find(keys::kFeeBps);
  if (fee == nullptr || fee->kind() != qjson::Kind::Float) {
    return malformed(keys::kFeeBps, "a real");
  }
  if (!is_real_member(document.find(keys::kBenchmarkReturnPct))) {
    return malformed(keys::kBenchmarkReturnPct, "a real or null");
  }
  for (const char* key : {keys::kFrom, keys::kTo, keys::kUniverseSize}) {
    const Value* count = document.find(key);
    if (count == nullptr || count->kind() != qjson::Kind::Unsigned) {
      return malformed(key, "a whole number");
    }
  }
  if (document.find(keys::kFrom)->as_unsigned() > document.find(keys::kTo)->as_unsigned()) {
    return found("/from is after /to");
  }
  if (const Value* times = document.find(keys::kWindowTimes); times != nullptr) {
    if (!times->is_array() || times->as_array().size() != 2 || !times->as_array()[0].is_string() ||
        !times->as_array()[1].is_string()) {
      return malformed(keys::kWindowTimes, "a pair of times");
    }
  }
  for (const char* key : {keys::kWarnings, keys::kDiagnostics}) {
    if (const Value* list = document.find(key); list != nullptr && !list->is_array()) {
      return malformed(key, "a list");
    }
  }
  return {};
}

CheckResult check_members(Verification& v) {
  const Value& document = v.document;
  SweepAnswer& answer = v.answer;
  for (const auto& [key, value] : document.as_object()) {
    if (std::find(std::begin(kSharedMembers), std::end(kSharedMembers), key) ==
            std::end(kSharedMembers) &&
        std::find(std::begin(kOwnMembers), std::end(kOwnMembers), key) == std::end(kOwnMembers)) {
      return found("the answer has a member " + key + " that no sweep answer has");
    }
  }
  if (auto shared = check_shared_members(document); !shared) return shared;
  const std::uint64_t universe = document.find(keys::kUniverseSize)->as_unsigned();

  const Value* top = document.find(keys::kTop);
  if (top == nullptr ||
      !(top->is_null() || (top->kind() == qjson::Kind::Unsigned && top->as_unsigned() >= 1))) {
    return malformed(keys::kTop, "a whole number of at least 1 or null");
  }
  if (!top->is_null()) answer.top = top->as_unsigned();
  const Value* evaluated = document.find(keys::kCandidatesEvaluated);
  if (evaluated == nullptr || evaluated->kind() != qjson::Kind::Unsigned) {
    return malformed(keys::kCandidatesEvaluated, "a whole number");
  }
  answer.candidates_evaluated = evaluated->as_unsigned();
  const Value* best = document.find(keys::kBestGlobalIndex);
  if (best == nullptr || !(best->is_null() || best->kind() == qjson::Kind::Unsigned)) {
    return malformed(keys::kBestGlobalIndex, "a whole number or null");
  }
  if (!best->is_null()) answer.best_global_index = best->as_unsigned();

  // One range [start, end], or a list of them.
  const Value* range = document.find(keys::kRange);
  if (range == nullptr || !range->is_array() || range->as_array().empty()) {
    return malformed(keys::kRange, "a range or a list of ranges");
  }
  if (range->as_array()[0].is_array()) {
    for (std::size_t i = 0; i < range->as_array().size(); ++i) {
      auto one =
          range_of(range->as_array()[i], std::string(keys::kRange) + "/" + std::to_string(i));
      if (!one) return tl::unexpected(std::move(one.error()));
      answer.ranges.push_back(*one);
    }
  } else {
    auto one = range_of(*range, keys::kRange);
    if (!one) return tl::unexpected(std::move(one.error()));
    answer.ranges.push_back(*one);
  }
  for (std::size_t i = 0; i < answer.ranges.size(); ++i) {
    if (answer.ranges[i].second > universe) {
      return found("/range ends at " + std::to_string(answer.ranges[i].second) +
                   ", beyond the universe of " + std::to_string(universe));
    }
    if (i > 0 && answer.ranges[i].first <= answer.ranges[i - 1].second) {
      return found("/range lists ranges that are not ascending and apart");
    }
  }

  const Value* candidates = document.find(keys::kCandidates);
  if (candidates == nullptr || !candidates->is_array()) {
    return malformed(keys::kCandidates, "a list");
  }
  for (std::size_t i = 0; i < candidates->as_array().size(); ++i) {
    const Value& entry = candidates->as_array()[i];
    const std::string at = std::string(keys::kCandidates) + "/" + std::to_string(i);
    const Value* index = entry.is_object() ? entry.find(keys::kGlobalIndex) : nullptr;
    const Value* score = entry.is_object() ? entry.find(keys::kQualityScore) : nullptr;
    if (!entry.is_object() || entry.as_object().size() != 4 || index == nullptr ||
        index->kind() != qjson::Kind::Unsigned || !is_real_member(score) ||
        !is_param_list(entry.find(keys::kParams)) ||
        !is_metric_summary(entry.find(keys::kMetrics))) {
      return malformed(at,
                       "a candidate of exactly globalIndex, metrics (the six figures), params and "
                       "qualityScore");
    }
  }
  for (std::string_view key : kSharedMembers) {
    if (const Value* value = document.find(key); value != nullptr) {
      answer.shared.emplace(std::string(key), *value);
    }
  }
  return {};
}

bool in_ranges(const std::vector<SweepRange>& ranges, std::uint64_t index) {
  return std::any_of(ranges.begin(), ranges.end(), [index](const SweepRange& range) {
    return index >= range.first && index < range.second;
  });
}

CheckResult check_candidates(Verification& v) {
  SweepAnswer& answer = v.answer;
  // Taken out of the document, which is not read again.
  qjson::Array& entries = v.document.as_object().find(keys::kCandidates)->second.as_array();
  answer.candidates.reserve(entries.size());
  for (Value& entry : entries) {
    SweepEntry taken{.global_index = entry.find(keys::kGlobalIndex)->as_unsigned(),
                     .quality_score = real_of(*entry.find(keys::kQualityScore)),
                     .entry = std::move(entry)};
    answer.candidates.push_back(std::move(taken));
  }
  std::uint64_t length = 0;
  for (const SweepRange& range : answer.ranges) length += range.second - range.first;
  if (answer.candidates_evaluated != length) {
    return found("candidatesEvaluated is " + std::to_string(answer.candidates_evaluated) +
                 " but the ranges hold " + std::to_string(length));
  }
  const std::vector<SweepEntry>& listed = answer.candidates;
  for (const SweepEntry& entry : listed) {
    if (!in_ranges(answer.ranges, entry.global_index)) {
      return found("candidate " + std::to_string(entry.global_index) +
                   " lies outside the answer's ranges");
    }
  }
  const std::uint64_t first = answer.ranges.front().first;
  if (!answer.top) {
    if (listed.size() != length) {
      return found("the answer lists " + std::to_string(listed.size()) +
                   " candidates, not every one of the " + std::to_string(length) + " evaluated");
    }
    // In the ranges' order, each range's candidates in turn.
    std::size_t position = 0;
    for (const SweepRange& range : answer.ranges) {
      for (std::uint64_t index = range.first; index < range.second; ++index, ++position) {
        if (listed[position].global_index != index) {
          return found("candidate " + std::to_string(position) + " is " +
                       std::to_string(listed[position].global_index) + " where " +
                       std::to_string(index) + " belongs");
        }
      }
    }
    BestSelection selection;
    std::uint64_t best = first;
    for (const SweepEntry& entry : listed) {
      if (selection.offer(entry.quality_score)) best = entry.global_index;
    }
    if (answer.best_global_index != best) {
      return found("bestGlobalIndex is not " + std::to_string(best) +
                   ", the worker's choice among the candidates");
    }
    return {};
  }
  const std::uint64_t kept = std::min<std::uint64_t>(*answer.top, length);
  if (listed.size() != kept) {
    return found("the answer lists " + std::to_string(listed.size()) + " candidates, not the " +
                 std::to_string(kept) + " best");
  }
  for (std::size_t i = 1; i < listed.size(); ++i) {
    if (!candidate_ranks_before(listed[i - 1].quality_score, listed[i - 1].global_index,
                                listed[i].quality_score, listed[i].global_index)) {
      return found("candidate " + std::to_string(listed[i].global_index) + " does not rank after " +
                   std::to_string(listed[i - 1].global_index) +
                   " (score descending, ties by lower index, NaN last)");
    }
  }
  // The worker's choice is the best in rank order, unless the first candidate
  // scored NaN: nothing is strictly higher than NaN, so it stays.
  const std::uint64_t leader = listed.front().global_index;
  const bool first_listed_nan =
      std::any_of(listed.begin(), listed.end(), [first](const SweepEntry& entry) {
        return entry.global_index == first && std::isnan(entry.quality_score);
      });
  const bool first_listed = std::any_of(listed.begin(), listed.end(), [first](const SweepEntry& e) {
    return e.global_index == first;
  });
  const bool holds = answer.best_global_index == leader ||
                     (answer.best_global_index == first && (first_listed_nan || !first_listed));
  if (!holds) {
    return found("bestGlobalIndex is " +
                 (answer.best_global_index ? std::to_string(*answer.best_global_index)
                                           : std::string("null")) +
                 ", neither the best listed (" + std::to_string(leader) +
                 ") nor a first candidate that scored NaN");
  }
  return {};
}

constexpr NamedCheck<Verification> kChecks[] = {
    {kCheckSweepEnvelope, check_envelope},
    {kCheckSweepFingerprint, check_fingerprint},
    {kCheckSweepId, check_id},
    {kCheckSweepMembers, check_members},
    {kCheckSweepCandidates, check_candidates},
};

}  // namespace

tl::expected<void, CheckFailure> verify_sweep_answer_seal(const Value& document) {
  // The envelope check reads the document only; the checks of the seal need
  // its fingerprint and identifier, and its address is taken in place.
  Verification envelope{Value(), {}, {}};
  const bool is_object = document.is_object();
  if (!is_object)
    return tl::unexpected(CheckFailure{kCheckSweepEnvelope, "the document is not a JSON object"});
  qjson::Object shell;
  for (const char* key : {keys::kSchema, keys::kOk, keys::kFingerprint, keys::kSweepId,
                          keys::kCandidates, keys::kCandidatesEvaluated}) {
    if (const Value* member = document.find(key); member != nullptr) {
      shell.emplace(key,
                    key == std::string_view(keys::kCandidates) ? Value(qjson::Array{}) : *member);
    }
  }
  envelope.document = Value(std::move(shell));
  if (auto passed = check_envelope(envelope); !passed) {
    return tl::unexpected(CheckFailure{kCheckSweepEnvelope, std::move(passed.error())});
  }
  if (auto same = check_seal_fingerprint(document.as_object(), kSweepAnswerSeal, "the answer");
      !same) {
    return tl::unexpected(CheckFailure{kCheckSweepFingerprint, std::move(same.error())});
  }
  if (auto id = check_id(envelope); !id) {
    return tl::unexpected(CheckFailure{kCheckSweepId, std::move(id.error())});
  }
  return {};
}

tl::expected<VerifiedSweepAnswer, CheckFailure> verify_sweep_answer(Value document) {
  Verification verification{std::move(document), {}, {}};
  auto passed = run_check_table(kChecks, verification, false);
  if (!passed) return tl::unexpected(std::move(passed.error()));
  return VerifiedSweepAnswer{.checks = std::move(*passed),
                             .answer = std::move(verification.answer)};
}

}  // namespace tilvar
