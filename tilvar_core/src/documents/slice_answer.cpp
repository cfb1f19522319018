#include "tilvar_core/documents/slice_answer.h"

#include <charconv>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/slice/pipeline.h"
#include "tilvar_core/slice/slice_checks.h"
#include "tilvar_core/slice/workload_checks.h"

namespace tilvar {

using qjson::Value;

namespace {

namespace keys = tilvar::receipt_keys;

// The most characters of a value quoted in a message.
constexpr std::size_t kQuotedValueCharacters = 120;

tl::unexpected<CheckFailure> failed(const char* check, std::string detail) {
  return tl::unexpected(CheckFailure{check, std::move(detail)});
}

std::string quoted(const Value* value) {
  if (value == nullptr) return "absent";
  std::string text = qjson::canonical_json::write(*value);
  if (text.size() > kQuotedValueCharacters) text = text.substr(0, kQuotedValueCharacters) + "...";
  return text;
}

// Where two values first differ, in document order: a JSON pointer below the
// values and what each holds there.
struct Difference {
  std::string path;
  const Value* found = nullptr;  // nullptr where the member is absent
  const Value* expected = nullptr;
  std::string what;  // set instead of the two values for a list of another length
};

// The order in which the members of an object are compared, so that a
// difference is named where it was made: content addresses ("...Sha256") after
// what they address, and in the receipt, the candidate list first, since the
// best and the replay are copies of its records; the receipt's seal is left
// out (its fingerprint decides before any of this runs).
std::vector<std::string_view> comparison_order(const Value& found, const Value& expected,
                                               bool receipt) {
  std::set<std::string_view> members;
  for (const auto& [key, value] : found.as_object()) members.insert(key);
  for (const auto& [key, value] : expected.as_object()) members.insert(key);
  const auto rank = [&](std::string_view key) {
    if (receipt && key == keys::kCandidates) return 0;
    return key.ends_with("Sha256") ? 2 : 1;
  };
  std::vector<std::string_view> order;
  for (int r = 0; r < 3; ++r) {
    for (std::string_view key : members) {
      if (receipt && (key == keys::kExecutionId || key == keys::kReceiptFingerprint)) continue;
      if (rank(key) == r) order.push_back(key);
    }
  }
  return order;
}

std::optional<Difference> first_difference(const Value& found, const Value& expected,
                                           const std::string& path) {
  if (found.is_object() && expected.is_object()) {
    for (std::string_view key : comparison_order(found, expected, path.empty())) {
      const Value* a = found.find(key);
      const Value* b = expected.find(key);
      const std::string below = path + "/" + qjson::pointer_token(key);
      if (a == nullptr || b == nullptr) return Difference{below, a, b, {}};
      if (auto difference = first_difference(*a, *b, below)) return difference;
    }
    return std::nullopt;
  }
  if (found == expected) return std::nullopt;
  if (found.is_array() && expected.is_array()) {
    const qjson::Array& a = found.as_array();
    const qjson::Array& b = expected.as_array();
    if (a.size() != b.size()) {
      return Difference{path, nullptr, nullptr,
                        "holds " + std::to_string(a.size()) + " entries where " +
                            std::to_string(b.size()) + " are due"};
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto difference = first_difference(a[i], b[i], path + "/" + std::to_string(i))) {
        return difference;
      }
    }
  }
  // Equal in every part yet unequal: the two differ here as a whole (a value
  // of another kind, or a number of another sub-kind).
  return Difference{path, &found, &expected, {}};
}

// "candidate <globalIndex>: <member>" for a place in the candidate list, the
// pointer without its leading slash elsewhere.
std::string place_name(const Difference& difference, const Value& expected_receipt) {
  const std::string prefix = std::string("/") + keys::kCandidates + "/";
  if (difference.path.starts_with(prefix)) {
    const std::string rest = difference.path.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    std::size_t position = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), position);
    const Value* record = &expected_receipt.find(keys::kCandidates)->as_array()[position];
    const std::string member = slash == std::string::npos ? "the record" : rest.substr(slash + 1);
    return "candidate " + quoted(record->find(keys::kGlobalIndex)) + ": " + member;
  }
  return difference.path.empty() ? std::string("the receipt") : difference.path.substr(1);
}

}  // namespace

std::string RoundSlice::name() const {
  return "slice " + std::to_string(index()) + " (" + label + ")";
}

tl::expected<RoundSlice, std::string> check_round_slice(std::string label, std::string text) {
  const auto refused = [&](std::string detail) {
    return tl::unexpected(check_failure(label, kCheckSliceDocument, detail));
  };
  auto document = parse_document(text, label);
  if (!document) return refused(std::move(document.error()));
  auto assignment = tilvar::validate_slice(*document);
  if (!assignment) return refused("the worker refuses it: " + assignment.error());
  if (auto workload = tilvar::validate_workload(*assignment->workload); !workload) {
    return refused("the worker refuses its workload: " + workload.error());
  }
  return RoundSlice{std::move(label), std::move(text), assignment->slice};
}

const RoundSlice* slice_of_index(const std::vector<RoundSlice>& slices, std::uint64_t index) {
  for (const RoundSlice& slice : slices) {
    if (slice.index() == index) return &slice;
  }
  return nullptr;
}

RoundSlice* slice_of_index(std::vector<RoundSlice>& slices, std::uint64_t index) {
  return const_cast<RoundSlice*>(slice_of_index(std::as_const(slices), index));
}

tl::expected<const SliceRecomputation*, std::string> recompute_slice(RoundSlice& slice) {
  if (slice.recomputation) return &*slice.recomputation;
  const auto refused = [&](std::string detail) {
    return tl::unexpected(check_failure(slice.label, kCheckSliceRecomputation, detail));
  };
  auto response = tilvar::evaluate_slice_input(slice.text);
  if (!response) return refused("the worker's pipeline fails on it: " + response.error());
  auto document = qjson::read(*response);
  const Value* receipt = document ? document->find(keys::kReceipt) : nullptr;
  const Value* fingerprint =
      receipt != nullptr ? receipt->find(keys::kReceiptFingerprint) : nullptr;
  if (fingerprint == nullptr || !fingerprint->is_string()) {
    return refused("the worker's pipeline gives no receipt");
  }
  std::string sealed(fingerprint->as_string());
  slice.recomputation = SliceRecomputation{*receipt, std::move(sealed)};
  return &*slice.recomputation;
}

tl::expected<void, CheckFailure> check_slice_identity(const ReceiptView& view,
                                                      const RoundSlice& slice) {
  const pinned::PinnedSlice& row = *slice.pinned;
  const std::pair<const char*, Value> identities[] = {
      {keys::kRoundId, Value(pinned::kRoundId)},
      {keys::kRoundFingerprint, Value(pinned::kRoundFingerprintSha256)},
      {keys::kSliceIndex, Value::unsigned_integer(row.slice_index)},
      {keys::kSliceId, Value(row.slice_id)},
      {keys::kSliceFingerprint, Value(row.slice_fingerprint_sha256)},
      {keys::kWorkloadId, Value(pinned::kWorkloadId)},
      {keys::kWorkloadFingerprint, Value(pinned::kWorkloadFingerprintSha256)},
      {keys::kDatasetFingerprint, Value(pinned::kDatasetFingerprintSha256)},
      {keys::kCandidateRange,
       qjson::Object{
           {keys::kCandidateCount,
            Value::unsigned_integer(row.end_exclusive - row.start_inclusive)},
           {keys::kCandidateUniverseSize, Value::unsigned_integer(pinned::kCandidateUniverseSize)},
           {keys::kEndExclusive, Value::unsigned_integer(row.end_exclusive)},
           {keys::kStartInclusive, Value::unsigned_integer(row.start_inclusive)},
       }},
  };
  for (const auto& [key, expected] : identities) {
    const Value* found = view.member(key);
    if (found != nullptr && *found == expected) continue;
    return failed(kCheckSliceIdentity, slice.name() + ": " + key + " is " + quoted(found) +
                                           " but the slice's is " + quoted(&expected));
  }
  return {};
}

tl::expected<void, CheckFailure> check_slice_answer(const ReceiptView& view,
                                                    const RoundSlice& slice,
                                                    const SliceRecomputation& expected) {
  if (auto identity = check_slice_identity(view, slice); !identity) return identity;
  // Equal fingerprints of two bodies are equal bodies, down to their number text.
  if (view.receipt_fingerprint == expected.fingerprint) return {};
  auto difference = first_difference(*view.receipt, expected.receipt, "");
  std::string detail = slice.name() + ": ";
  if (!difference) {
    detail +=
        "the receipt's body differs from the one evaluating the slice again gives, in the "
        "text of its numbers";
  } else if (!difference->what.empty()) {
    detail += place_name(*difference, expected.receipt) + " " + difference->what +
              " by evaluating the slice again";
  } else {
    detail += place_name(*difference, expected.receipt) + " is " + quoted(difference->found) +
              " where evaluating the slice again gives " + quoted(difference->expected);
  }
  return failed(kCheckSliceRecomputation, std::move(detail));
}

}  // namespace tilvar
