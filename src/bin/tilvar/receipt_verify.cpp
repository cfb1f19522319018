#include "receipt_verify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "evaluation.h"
#include "failure_document.h"
#include "input.h"
#include "pipeline.h"
#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar_cli {

using qjson::Kind;
using qjson::Value;

namespace {

constexpr std::string_view kReceiptSchema = "quenrith.tilvar_grid_slice_execution_receipt.v1";
constexpr std::string_view kExecutionIdPrefix = "TGSX-";
constexpr std::size_t kIdentifierDigits = 20;

const std::set<std::string, std::less<>> kCandidateKeys = {
    "candidateFingerprintSha256", "globalIndex", "params", "qualityScore", "trainingMetrics"};
// The members of a metric summary and whether each is a count (else a real).
const std::vector<std::pair<std::string_view, bool>> kSummaryMembers = {
    {"barsProcessed", true},   {"closedTrades", true},    {"equityFinal", false},
    {"maxDrawdownPct", false}, {"totalReturnPct", false}, {"winRatePct", false}};

tl::unexpected<CheckFailure> fail(const char* check, std::string detail) {
  return tl::unexpected(CheckFailure{check, std::move(detail)});
}

// A number of another kind, such as Kind::Unsigned, is refused even if its value would fit.
bool is_real_or_null(const Value& value) { return value.kind() == Kind::Float || value.is_null(); }

// Gives null both for an absent member and for one of the wrong kind, so callers need a single
// test and a single message.
const Value* member(const Value& object, std::string_view key, Kind kind) {
  const Value* value = object.find(key);
  return value != nullptr && value->kind() == kind ? value : nullptr;
}

bool is_metric_summary(const Value& value) {
  if (!value.is_object() || value.as_object().size() != kSummaryMembers.size()) return false;
  for (const auto& [key, is_count] : kSummaryMembers) {
    const Value* figure = value.find(key);
    if (figure == nullptr) return false;
    if (is_count ? figure->kind() != Kind::Unsigned : !is_real_or_null(*figure)) return false;
  }
  return true;
}

// Why a candidate record is malformed, or nullopt when it is well-formed.
std::optional<std::string> record_fault(const Value& record) {
  if (!record.is_object()) return "is not an object";
  if (record.as_object().size() != kCandidateKeys.size()) return "does not have the five members";
  for (const auto& [key, value] : record.as_object()) {
    if (!kCandidateKeys.contains(key)) return "has the unknown member " + key;
  }
  if (member(record, "candidateFingerprintSha256", Kind::String) == nullptr) {
    return "has no candidateFingerprintSha256 string";
  }
  if (member(record, "globalIndex", Kind::Unsigned) == nullptr) {
    return "has no unsigned globalIndex";
  }
  const Value* params = member(record, "params", Kind::Array);
  if (params == nullptr) return "has no params list";
  for (const Value& pair : params->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string() ||
        !is_real_or_null(pair.as_array()[1])) {
      return "has a params entry that is not [name, number]";
    }
  }
  if (!is_real_or_null(*record.find("qualityScore"))) return "has a qualityScore that is no float";
  if (!is_metric_summary(*record.find("trainingMetrics"))) {
    return "has trainingMetrics that are no metric summary";
  }
  return std::nullopt;
}

// Names a record by its place in the list, for messages where its globalIndex is missing,
// unchecked or itself the problem.
std::string candidate_label(std::size_t position) {
  return "candidate at position " + std::to_string(position);
}

// The top-level members in which two receipt bodies differ.
std::string differing_members(std::string_view expected_text, std::string_view actual_text) {
  auto expected = qjson::read(expected_text);
  auto actual = qjson::read(actual_text);
  // Members can be compared only if both texts parse to objects; otherwise the message names the
  // body as a whole.
  if (!expected || !actual || !expected->is_object() || !actual->is_object()) return "the body";
  // The names of both sides, each once and sorted, so that a member present on one side alone is
  // listed too.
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
  // The caller comes here with unequal texts. If no member differs, the difference lies in how the
  // text is written.
  return list.empty() ? "the text" : list;
}

// The first number, in document order, whose text differs between `written`
// (the worker's body) and `read` (the receipt as found), when the two are
// otherwise equal and those numbers numerically equal: the mark of a file that
// a JSON tool read and wrote again (5.0 written as 5). Nullopt when the two
// differ in anything else, or not at all.
struct NumberTextChange {
  std::string path;  // a JSON pointer into the receipt body
  // Both texts are in canonical form, one for the worker's number and one for the number found.
  std::string written;
  std::string read;
};

std::string pointer_token(std::string_view key) {
  std::string token;
  for (char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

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
          !equal_but_number_text(value, *other, path + "/" + pointer_token(key), first)) {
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
  // A body text that is not JSON gets no special explanation; check_canonical_body falls back to
  // its general message.
  if (!written) return std::nullopt;
  std::optional<NumberTextChange> first;
  if (!equal_but_number_text(*written, read, "", first)) return std::nullopt;
  // Still empty when the two values are equal throughout, for instance when the texts differ in
  // spacing alone.
  return first;
}

struct Envelope {
  const Value* receipt = nullptr;
  std::string_view body_text;
};

tl::expected<Envelope, CheckFailure> check_envelope(const Value& response) {
  const char* check = kCheckResponseEnvelope;
  if (!response.is_object()) return fail(check, "the response is not a JSON object");
  const Value* schema = member(response, "schema", Kind::String);
  if (schema == nullptr || schema->as_string() != slice_worker::kResponseSchema) {
    return fail(check, "the response schema is not " + std::string(slice_worker::kResponseSchema));
  }
  const Value* ok = response.find("ok");
  if (ok != nullptr && *ok == Value(false)) {
    const Value* message = qjson::value_at(response, "/error/message");
    return fail(check,
                "the response is a failure document: " + (message != nullptr && message->is_string()
                                                              ? message->as_string()
                                                              : std::string("no message")));
  }
  if (ok == nullptr || !(*ok == Value(true)))
    return fail(check, "the response has no \"ok\": true");
  if (const Value* effects = response.find("effects");
      effects == nullptr || !(*effects == slice_worker::zero_effects())) {
    return fail(check, "the response effects are not all false");
  }
  const Value* receipt = member(response, "receipt", Kind::Object);
  if (receipt == nullptr) return fail(check, "the response has no receipt object");
  const Value* body_text = member(response, "receiptCanonicalBodyJson", Kind::String);
  if (body_text == nullptr)
    return fail(check, "the response has no receiptCanonicalBodyJson string");
  const Value* receipt_schema = member(*receipt, "schema", Kind::String);
  if (receipt_schema == nullptr || receipt_schema->as_string() != kReceiptSchema) {
    return fail(check, "the receipt schema is not " + std::string(kReceiptSchema));
  }
  if (const Value* effects = receipt->find("effects");
      effects == nullptr || !(*effects == slice_worker::zero_effects())) {
    return fail(check, "the receipt effects are not all false");
  }
  if (member(*receipt, "receiptFingerprintSha256", Kind::String) == nullptr) {
    return fail(check, "the receipt has no receiptFingerprintSha256 string");
  }
  if (member(*receipt, "executionId", Kind::String) == nullptr) {
    return fail(check, "the receipt has no executionId string");
  }
  return Envelope{receipt, body_text->as_string()};
}

tl::expected<void, CheckFailure> check_seal(const Envelope& envelope) {
  const Value& receipt = *envelope.receipt;
  qjson::Object body_members = receipt.as_object();
  body_members.erase("executionId");
  body_members.erase("receiptFingerprintSha256");
  const Value body(std::move(body_members));
  if (qjson::canonical_json::write(body) != envelope.body_text) {
    if (auto change = number_text_change(envelope.body_text, body)) {
      return fail(kCheckCanonicalBody, change->path + ": " + change->written + " was written as " +
                                           change->read +
                                           ": the file was re-serialised; keep the worker's bytes");
    }
    return fail(kCheckCanonicalBody,
                "the receipt without executionId and receiptFingerprintSha256 is not "
                "receiptCanonicalBodyJson");
  }
  const std::string fingerprint = qjson::sha256_bytes(envelope.body_text);
  const std::string& declared = receipt.find("receiptFingerprintSha256")->as_string();
  if (declared != fingerprint) {
    return fail(kCheckReceiptFingerprint, "receiptFingerprintSha256 is " + declared +
                                              " but the body hashes to " + fingerprint);
  }
  const std::string execution_id =
      std::string(kExecutionIdPrefix) +
      tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, kIdentifierDigits));
  const std::string& declared_id = receipt.find("executionId")->as_string();
  if (declared_id != execution_id) {
    return fail(kCheckExecutionId,
                "executionId is " + declared_id + " but the fingerprint gives " + execution_id);
  }
  return {};
}

tl::expected<const qjson::Array*, CheckFailure> check_candidates(const Value& receipt) {
  const Value* candidates = member(receipt, "candidates", Kind::Array);
  if (candidates == nullptr)
    return fail(kCheckCandidateRecords, "the receipt has no candidates list");
  const qjson::Array& records = candidates->as_array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto fault = record_fault(records[i])) {
      return fail(kCheckCandidateRecords, candidate_label(i) + " " + *fault);
    }
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    qjson::Object addressed = records[i].as_object();
    addressed.erase("candidateFingerprintSha256");
    const std::string fingerprint = qjson::sha256_value(Value(std::move(addressed)));
    const std::string& declared = records[i].find("candidateFingerprintSha256")->as_string();
    if (declared != fingerprint) {
      return fail(kCheckCandidateFingerprints,
                  "candidate " + std::to_string(records[i].find("globalIndex")->as_unsigned()) +
                      " declares " + declared + " but its members hash to " + fingerprint);
    }
  }
  return &records;
}

tl::expected<void, CheckFailure> check_range(const Value& receipt, const qjson::Array& records) {
  const char* check = kCheckCandidateRange;
  const Value* range = member(receipt, "candidateRange", Kind::Object);
  if (range == nullptr) return fail(check, "the receipt has no candidateRange object");
  std::uint64_t figures[4] = {};
  const char* names[4] = {"startInclusive", "endExclusive", "candidateCount",
                          "candidateUniverseSize"};
  for (int i = 0; i < 4; ++i) {
    const Value* figure = member(*range, names[i], Kind::Unsigned);
    if (figure == nullptr)
      return fail(check, std::string("candidateRange has no unsigned ") + names[i]);
    figures[i] = figure->as_unsigned();
  }
  const auto [start, end, count, universe] = figures;
  if (!(start < end && end <= universe)) {
    return fail(check, "the range " + std::to_string(start) + ".." + std::to_string(end) +
                           " is not a non-empty part of the universe of " +
                           std::to_string(universe));
  }
  if (count != end - start) {
    return fail(check, "candidateCount " + std::to_string(count) + " is not endExclusive - " +
                           "startInclusive = " + std::to_string(end - start));
  }
  const Value* evaluated = member(receipt, "candidatesEvaluated", Kind::Unsigned);
  if (evaluated == nullptr || evaluated->as_unsigned() != count) {
    return fail(check, "candidatesEvaluated is not candidateCount " + std::to_string(count));
  }
  if (records.size() != count) {
    return fail(check, "the receipt lists " + std::to_string(records.size()) +
                           " candidates for a count of " + std::to_string(count));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t index = records[i].find("globalIndex")->as_unsigned();
    if (index != start + i) {
      return fail(check, candidate_label(i) + " has globalIndex " + std::to_string(index) +
                             " instead of " + std::to_string(start + i));
    }
  }
  return {};
}

tl::expected<const Value*, CheckFailure> check_best(const Value& receipt,
                                                    const qjson::Array& records) {
  const char* check = kCheckBestCandidate;
  const Value* best = member(receipt, "bestCandidate", Kind::Object);
  if (best == nullptr) return fail(check, "the receipt has no bestCandidate object");
  std::vector<const Value*> scores;
  scores.reserve(records.size());
  for (const Value& record : records) scores.push_back(record.find("qualityScore"));
  const std::optional<std::size_t> winner = select_best_position(scores);
  if (!winner) return fail(check, "there is no candidate to select");
  const Value& expected = records[*winner];
  const Value* named = best->find("globalIndex");
  if (named == nullptr || !(*named == *expected.find("globalIndex"))) {
    return fail(check, "bestCandidate is not candidate " +
                           std::to_string(expected.find("globalIndex")->as_unsigned()) +
                           ", the one the selection rule picks");
  }
  if (!(*best == expected))
    return fail(check, "bestCandidate differs from its entry in candidates");
  return best;
}

tl::expected<void, CheckFailure> check_replay_summary(const Value& receipt, const Value& best) {
  const char* check = kCheckReplayMetrics;
  const Value* replay = member(receipt, "cpuReplay", Kind::Object);
  if (replay == nullptr) return fail(check, "the receipt has no cpuReplay object");
  const Value* reconciled = replay->find("reconciled");
  if (reconciled == nullptr || !(*reconciled == Value(true))) {
    return fail(check, "cpuReplay is not reconciled");
  }
  const Value* metrics = replay->find("metrics");
  if (metrics == nullptr || !(*metrics == *best.find("trainingMetrics"))) {
    return fail(check, "cpuReplay.metrics differs from bestCandidate.trainingMetrics");
  }
  return {};
}

tl::expected<void, CheckFailure> check_replay(std::string_view body_text, const std::string& path) {
  const char* check = kCheckReplayReceipt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(check, path + ": cannot open: " + std::strerror(errno));
  auto bytes = slice_worker::read_bounded(fd);
  ::close(fd);
  if (!bytes) return fail(check, path + ": " + bytes.error());
  auto replayed = slice_worker::evaluate_slice_input(*bytes);
  if (!replayed) return fail(check, "the worker rejects " + path + ": " + replayed.error());
  auto response = qjson::read(*replayed);
  const Value* replayed_body =
      response ? member(*response, "receiptCanonicalBodyJson", Kind::String) : nullptr;
  if (replayed_body == nullptr) return fail(check, "the worker's response has no receipt body");
  if (replayed_body->as_string() != body_text) {
    return fail(check, "evaluating " + path + " again gives a receipt that differs in " +
                           differing_members(body_text, replayed_body->as_string()));
  }
  return {};
}

}  // namespace

// Offers each score in list order and remembers the position of the last one accepted. An empty
// list gives nullopt.
std::optional<std::size_t> select_best_position(const std::vector<const Value*>& scores) {
  slice_worker::BestSelection selection;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const Value* score = scores[i];
    // A missing or null score is offered as NaN and not skipped, so the selection gets one value
    // for each position.
    const double value = score != nullptr && score->is_number()
                             ? score->number_as_f64()
                             : std::numeric_limits<double>::quiet_NaN();
    if (selection.offer(value)) best = i;
  }
  return best;
}

tl::expected<std::vector<std::string>, CheckFailure> verify_response(
    const Value& response, const std::optional<std::string>& replay_slice_path) {
  std::vector<std::string> passed;
  auto envelope = check_envelope(response);
  if (!envelope) return tl::unexpected(std::move(envelope.error()));
  passed.emplace_back(kCheckResponseEnvelope);
  if (auto sealed = check_seal(*envelope); !sealed)
    return tl::unexpected(std::move(sealed.error()));
  passed.insert(passed.end(), {kCheckCanonicalBody, kCheckReceiptFingerprint, kCheckExecutionId});
  const Value& receipt = *envelope->receipt;
  auto records = check_candidates(receipt);
  if (!records) return tl::unexpected(std::move(records.error()));
  passed.insert(passed.end(), {kCheckCandidateRecords, kCheckCandidateFingerprints});
  if (auto range = check_range(receipt, **records); !range) {
    return tl::unexpected(std::move(range.error()));
  }
  passed.emplace_back(kCheckCandidateRange);
  auto best = check_best(receipt, **records);
  if (!best) return tl::unexpected(std::move(best.error()));
  passed.emplace_back(kCheckBestCandidate);
  if (auto replay = check_replay_summary(receipt, **best); !replay) {
    return tl::unexpected(std::move(replay.error()));
  }
  passed.emplace_back(kCheckReplayMetrics);
  if (replay_slice_path) {
    if (auto replay = check_replay(envelope->body_text, *replay_slice_path); !replay) {
      return tl::unexpected(std::move(replay.error()));
    }
    passed.emplace_back(kCheckReplayReceipt);
  }
  return passed;
}

}  // namespace tilvar_cli
