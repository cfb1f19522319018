#include "tilvar_core/documents/receipt_verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/member_types.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/rules/evaluation.h"
#include "tilvar_core/slice/pipeline.h"

namespace tilvar {

using qjson::Kind;
using qjson::Value;

namespace {

constexpr std::string_view kReceiptSchema = "quenrith.tilvar_grid_slice_execution_receipt.v1";

namespace keys = tilvar::receipt_keys;

const Value* member(const Value& object, std::string_view key, Kind kind) {
  const Value* value = object.find(key);
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

bool is_metric_summary(const Value& value) {
  if (!value.is_object() ||
      value.as_object().size() != keys::kSummaryCounts.size() + keys::kSummaryReals.size()) {
    return false;
  }
  for (std::string_view key : keys::kSummaryCounts) {
    if (member(value, key, Kind::Unsigned) == nullptr) return false;
  }
  for (std::string_view key : keys::kSummaryReals) {
    const Value* figure = value.find(key);
    if (figure == nullptr || !is_real_or_null(*figure)) return false;
  }
  return true;
}

// Why a candidate record is malformed, or nullopt when it is well-formed.
std::optional<std::string> record_fault(const Value& record) {
  if (!record.is_object()) return "is not an object";
  if (record.as_object().size() != keys::kCandidateMembers.size()) {
    return "does not have the five members";
  }
  for (const auto& [key, value] : record.as_object()) {
    if (std::find(keys::kCandidateMembers.begin(), keys::kCandidateMembers.end(), key) ==
        keys::kCandidateMembers.end()) {
      return "has the unknown member " + key;
    }
  }
  if (member(record, keys::kCandidateFingerprint, Kind::String) == nullptr) {
    return "has no candidateFingerprintSha256 string";
  }
  if (member(record, keys::kGlobalIndex, Kind::Unsigned) == nullptr) {
    return "has no unsigned globalIndex";
  }
  const Value* params = member(record, keys::kParams, Kind::Array);
  if (params == nullptr) return "has no params list";
  for (const Value& pair : params->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !is_real_or_null(pair.as_array()[1])) {
      return "has a params entry that is not [name, number]";
    }
  }
  if (!is_real_or_null(*record.find(keys::kQualityScore)))
    return "has a qualityScore that is no float";
  if (!is_metric_summary(*record.find(keys::kTrainingMetrics))) {
    return "has trainingMetrics that are no metric summary";
  }
  return std::nullopt;
}

std::string candidate_label(std::size_t position) {
  return "candidate at position " + std::to_string(position);
}

// The top-level members in which two receipt bodies differ.
std::string differing_members(std::string_view expected_text, std::string_view actual_text) {
  auto expected = qjson::read(expected_text);
  auto actual = qjson::read(actual_text);
  if (!expected || !actual || !expected->is_object() || !actual->is_object()) return "the body";
  std::set<std::string> keys;
  for (const auto& [key, value] : expected->as_object()) keys.insert(key);
  for (const auto& [key, value] : actual->as_object()) keys.insert(key);
  std::string list;
  for (const std::string& key : keys) {
    const Value* a = expected->find(key);
    const Value* b = actual->find(key);
    if (a != nullptr && b != nullptr && *a == *b) continue;
    if (!list.empty()) list += ", ";
    list += key;
  }
  return list.empty() ? "the text" : list;
}

// The first number, in document order, whose text differs between `written`
// (the worker's body) and `read` (the receipt as found), when the two are
// otherwise equal and those numbers numerically equal: the mark of a file that
// a JSON tool read and wrote again (5.0 written as 5). Nullopt when the two
// differ in anything else, or not at all.
struct NumberTextChange {
  std::string path;  // a JSON pointer into the receipt body
  std::string written;
  std::string read;
};

// False on a difference that is not number text; records the first change of
// number text in `first`.
bool equal_but_number_text(const Value& written, const Value& read, const std::string& path,
                           std::optional<NumberTextChange>& first) {
  if (written.is_number() && read.is_number()) {
    if (written.number_as_f64() != read.number_as_f64()) return false;
    if (!first && !(written == read)) {
      first = NumberTextChange{path, qjson::canonical_json::write(written),
                               qjson::canonical_json::write(read)};
    }
    return true;
  }
  if (written.kind() != read.kind()) return false;
  if (written.is_array()) {
    const qjson::Array& a = written.as_array();
    const qjson::Array& b = read.as_array();
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!equal_but_number_text(a[i], b[i], path + "/" + std::to_string(i), first)) return false;
    }
    return true;
  }
  if (written.is_object()) {
    const qjson::Object& a = written.as_object();
    const qjson::Object& b = read.as_object();
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const Value* other = read.find(key);
      if (other == nullptr ||
          !equal_but_number_text(value, *other, path + "/" + qjson::pointer_token(key), first)) {
        return false;
      }
    }
    return true;
  }
  return written == read;
}

std::optional<NumberTextChange> number_text_change(std::string_view written_text,
                                                   const Value& read) {
  auto written = qjson::read(written_text);
  if (!written) return std::nullopt;
  std::optional<NumberTextChange> first;
  if (!equal_but_number_text(*written, read, "", first)) return std::nullopt;
  return first;
}

// What the checks have established so far; each check reads what those
// before it established and adds its part of the view.
struct Verification {
  const Value& response;
  const std::optional<ReplaySlice>& replay;
  ReceiptView view;
};

using CheckResult = tl::expected<void, std::string>;

tl::unexpected<std::string> found(std::string detail) { return tl::unexpected(std::move(detail)); }

CheckResult check_envelope(Verification& v) {
  const Value& response = v.response;
  if (!response.is_object()) return found("the response is not a JSON object");
  const Value* schema = member(response, keys::kSchema, Kind::String);
  if (schema == nullptr || schema->as_string() != tilvar::kResponseSchema) {
    return found("the response schema is not " + std::string(tilvar::kResponseSchema));
  }
  const Value* ok = response.find(keys::kOk);
  if (ok != nullptr && *ok == Value(false)) {
    const Value* message = qjson::value_at(response, "/error/message");
    return found("the response is a failure document: " +
                 (message != nullptr && message->is_string() ? std::string(message->as_string())
                                                             : std::string("no message")));
  }
  if (ok == nullptr || !(*ok == Value(true))) return found("the response has no \"ok\": true");
  if (const Value* effects = response.find(keys::kEffects);
      effects == nullptr || !(*effects == tilvar::zero_effects())) {
    return found("the response effects are not all false");
  }
  const Value* receipt = member(response, keys::kReceipt, Kind::Object);
  if (receipt == nullptr) return found("the response has no receipt object");
  const Value* body_text = member(response, keys::kReceiptCanonicalBodyJson, Kind::String);
  if (body_text == nullptr) return found("the response has no receiptCanonicalBodyJson string");
  const Value* receipt_schema = member(*receipt, keys::kSchema, Kind::String);
  if (receipt_schema == nullptr || receipt_schema->as_string() != kReceiptSchema) {
    return found("the receipt schema is not " + std::string(kReceiptSchema));
  }
  if (const Value* effects = receipt->find(keys::kEffects);
      effects == nullptr || !(*effects == tilvar::zero_effects())) {
    return found("the receipt effects are not all false");
  }
  const Value* fingerprint = member(*receipt, keys::kReceiptFingerprint, Kind::String);
  if (fingerprint == nullptr) return found("the receipt has no receiptFingerprintSha256 string");
  const Value* execution_id = member(*receipt, keys::kExecutionId, Kind::String);
  if (execution_id == nullptr) return found("the receipt has no executionId string");
  v.view.receipt = receipt;
  v.view.body_text = body_text->as_string();
  v.view.receipt_fingerprint = fingerprint->as_string();
  v.view.execution_id = execution_id->as_string();
  return {};
}

CheckResult check_canonical_body(Verification& v) {
  qjson::Object body_members = v.view.receipt->as_object();
  body_members.erase(keys::kExecutionId);
  body_members.erase(keys::kReceiptFingerprint);
  const Value body(std::move(body_members));
  if (qjson::canonical_json::write(body) == v.view.body_text) return {};
  if (auto change = number_text_change(v.view.body_text, body)) {
    return found(change->path + ": " + change->written + " was written as " + change->read +
                 ": the file was re-serialised; keep the worker's bytes");
  }
  return found(
      "the receipt without executionId and receiptFingerprintSha256 is not "
      "receiptCanonicalBodyJson");
}

CheckResult check_receipt_fingerprint(Verification& v) {
  const std::string fingerprint = qjson::sha256_bytes(v.view.body_text);
  if (v.view.receipt_fingerprint == fingerprint) return {};
  return found("receiptFingerprintSha256 is " + std::string(v.view.receipt_fingerprint) +
               " but the body hashes to " + fingerprint);
}

CheckResult check_execution_id(Verification& v) {
  return check_seal_id(v.view.execution_id, v.view.receipt_fingerprint, keys::kReceiptSeal);
}

CheckResult check_candidate_records(Verification& v) {
  const Value* candidates = member(*v.view.receipt, keys::kCandidates, Kind::Array);
  if (candidates == nullptr) return found("the receipt has no candidates list");
  const qjson::Array& records = candidates->as_array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto fault = record_fault(records[i])) return found(candidate_label(i) + " " + *fault);
  }
  v.view.candidates.reserve(records.size());
  for (const Value& record : records) {
    const Value& score = *record.find(keys::kQualityScore);
    v.view.candidates.push_back(
        CandidateView{.record = &record,
                      .global_index = record.find(keys::kGlobalIndex)->as_unsigned(),
                      .score = score.is_number() ? score.number_as_f64()
                                                 : std::numeric_limits<double>::quiet_NaN(),
                      .params = &record.find(keys::kParams)->as_array(),
                      .training_metrics = record.find(keys::kTrainingMetrics)});
  }
  return {};
}

CheckResult check_candidate_fingerprints(Verification& v) {
  for (const CandidateView& candidate : v.view.candidates) {
    qjson::Object addressed = candidate.record->as_object();
    addressed.erase(keys::kCandidateFingerprint);
    const std::string fingerprint = qjson::sha256_value(Value(std::move(addressed)));
    const std::string declared(candidate.record->find(keys::kCandidateFingerprint)->as_string());
    if (declared != fingerprint) {
      return found("candidate " + std::to_string(candidate.global_index) + " declares " + declared +
                   " but its members hash to " + fingerprint);
    }
  }
  return {};
}

CheckResult check_candidate_range(Verification& v) {
  const Value* range = member(*v.view.receipt, keys::kCandidateRange, Kind::Object);
  if (range == nullptr) return found("the receipt has no candidateRange object");
  std::uint64_t figures[4] = {};
  const char* names[4] = {keys::kStartInclusive, keys::kEndExclusive, keys::kCandidateCount,
                          keys::kCandidateUniverseSize};
  for (int i = 0; i < 4; ++i) {
    const Value* figure = member(*range, names[i], Kind::Unsigned);
    if (figure == nullptr) return found(std::string("candidateRange has no unsigned ") + names[i]);
    figures[i] = figure->as_unsigned();
  }
  const auto [start, end, count, universe] = figures;
  if (!(start < end && end <= universe)) {
    return found("the range " + std::to_string(start) + ".." + std::to_string(end) +
                 " is not a non-empty part of the universe of " + std::to_string(universe));
  }
  if (count != end - start) {
    return found("candidateCount " + std::to_string(count) + " is not endExclusive - " +
                 "startInclusive = " + std::to_string(end - start));
  }
  const Value* evaluated = member(*v.view.receipt, keys::kCandidatesEvaluated, Kind::Unsigned);
  if (evaluated == nullptr || evaluated->as_unsigned() != count) {
    return found("candidatesEvaluated is not candidateCount " + std::to_string(count));
  }
  const std::vector<CandidateView>& candidates = v.view.candidates;
  if (candidates.size() != count) {
    return found("the receipt lists " + std::to_string(candidates.size()) +
                 " candidates for a count of " + std::to_string(count));
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].global_index != start + i) {
      return found(candidate_label(i) + " has globalIndex " +
                   std::to_string(candidates[i].global_index) + " instead of " +
                   std::to_string(start + i));
    }
  }
  v.view.range =
      CandidateRangeView{.start = start, .end = end, .count = count, .universe = universe};
  v.view.candidates_evaluated = count;
  return {};
}

CheckResult check_best_candidate(Verification& v) {
  const Value* best = member(*v.view.receipt, keys::kBestCandidate, Kind::Object);
  if (best == nullptr) return found("the receipt has no bestCandidate object");
  std::vector<const Value*> scores;
  scores.reserve(v.view.candidates.size());
  for (const CandidateView& candidate : v.view.candidates) {
    scores.push_back(candidate.record->find(keys::kQualityScore));
  }
  const std::optional<std::size_t> winner = select_best_position(scores);
  if (!winner) return found("there is no candidate to select");
  const CandidateView& expected = v.view.candidates[*winner];
  const Value* named = best->find(keys::kGlobalIndex);
  if (named == nullptr || !(*named == *expected.record->find(keys::kGlobalIndex))) {
    return found("bestCandidate is not candidate " + std::to_string(expected.global_index) +
                 ", the one the selection rule picks");
  }
  if (!(*best == *expected.record))
    return found("bestCandidate differs from its entry in candidates");
  v.view.best_position = *winner;
  return {};
}

CheckResult check_replay_metrics(Verification& v) {
  const Value* replay = member(*v.view.receipt, keys::kCpuReplay, Kind::Object);
  if (replay == nullptr) return found("the receipt has no cpuReplay object");
  const Value* reconciled = replay->find(keys::kReconciled);
  if (reconciled == nullptr || !(*reconciled == Value(true))) {
    return found("cpuReplay is not reconciled");
  }
  const Value* metrics = replay->find(keys::kMetrics);
  if (metrics == nullptr ||
      !(*metrics == *v.view.candidates[v.view.best_position].training_metrics)) {
    return found("cpuReplay.metrics differs from bestCandidate.trainingMetrics");
  }
  return {};
}

CheckResult check_replay_receipt(Verification& v) {
  const std::string& path = v.replay->name;
  const auto& bytes = v.replay->bytes;
  if (!bytes) return found(bytes.error());
  auto replayed = tilvar::evaluate_slice_input(*bytes);
  if (!replayed) return found("the worker rejects " + path + ": " + replayed.error());
  auto response = qjson::read(*replayed);
  const Value* replayed_body =
      response ? member(*response, keys::kReceiptCanonicalBodyJson, Kind::String) : nullptr;
  if (replayed_body == nullptr) return found("the worker's response has no receipt body");
  if (replayed_body->as_string() != v.view.body_text) {
    return found("evaluating " + path + " again gives a receipt that differs in " +
                 differing_members(v.view.body_text, replayed_body->as_string()));
  }
  return {};
}

// The checks in the order they run; the list of passed checks is the list of
// those that ran. A replay-only check runs only with a slice document.
constexpr NamedCheck<Verification> kChecks[] = {
    {kCheckResponseEnvelope, check_envelope},
    {kCheckCanonicalBody, check_canonical_body},
    {kCheckReceiptFingerprint, check_receipt_fingerprint},
    {kCheckExecutionId, check_execution_id},
    {kCheckCandidateRecords, check_candidate_records},
    {kCheckCandidateFingerprints, check_candidate_fingerprints},
    {kCheckCandidateRange, check_candidate_range},
    {kCheckBestCandidate, check_best_candidate},
    {kCheckReplayMetrics, check_replay_metrics},
    {kCheckReplayReceipt, check_replay_receipt, true},
};

// The members a verified receipt may carry that verification does not demand.
void read_slice_identity(ReceiptView& view) {
  if (const Value* index = member(*view.receipt, keys::kSliceIndex, Kind::Unsigned)) {
    view.slice_index = index->as_unsigned();
  }
  if (const Value* id = member(*view.receipt, keys::kSliceId, Kind::String)) {
    view.slice_id = id->as_string();
  }
  if (const Value* id = member(*view.receipt, keys::kRoundId, Kind::String)) {
    view.round_id = id->as_string();
  }
}

}  // namespace

std::optional<std::size_t> select_best_position(const std::vector<const Value*>& scores) {
  tilvar::BestSelection selection;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const Value* score = scores[i];
    const double value = score != nullptr && score->is_number()
                             ? score->number_as_f64()
                             : std::numeric_limits<double>::quiet_NaN();
    if (selection.offer(value)) best = i;
  }
  return best;
}

tl::expected<VerifiedResponse, CheckFailure> verify_response(
    const Value& response, const std::optional<ReplaySlice>& replay) {
  Verification verification{response, replay, {}};
  auto passed = run_check_table(kChecks, verification, replay.has_value());
  if (!passed) return tl::unexpected(std::move(passed.error()));
  VerifiedResponse verified;
  verified.checks = std::move(*passed);
  read_slice_identity(verification.view);
  verified.view = std::move(verification.view);
  return verified;
}

}  // namespace tilvar
