#include "tilvar_core/slice/slice_checks.h"

#include <string_view>

#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/rules/document_checks.h"

namespace tilvar {

namespace {

constexpr std::string_view kSliceSchema = "quenrith.tilvar_grid_candidate_slice.v1";

constexpr std::string_view kAuthorityMismatch = "slice authority identity mismatch";
constexpr std::string_view kIndexInvalid = "slice index is invalid";
constexpr std::string_view kRangeMismatch = "slice candidate range mismatch";
constexpr std::string_view kNotObject = "slice must be an object";
constexpr std::string_view kAddressMismatch = "slice content address mismatch";
constexpr std::string_view kWorkloadMissing = "slice workload is missing";

tl::expected<const pinned::PinnedSlice*, std::string> pinned_slice_of(
    const qjson::Value& document) {
  const qjson::Value* index = qjson::value_at(document, "/sliceIndex");
  if (index == nullptr || index->kind() != qjson::Kind::Unsigned ||
      index->as_unsigned() >= pinned::kSlices.size()) {
    return tl::unexpected(std::string(kIndexInvalid));
  }
  return &pinned::kSlices[index->as_unsigned()];
}

bool range_matches(const qjson::Value& document, const pinned::PinnedSlice& slice) {
  using qjson::Value;
  const std::pair<std::string_view, std::uint64_t> members[] = {
      {"/candidateRange/startInclusive", slice.start_inclusive},
      {"/candidateRange/endExclusive", slice.end_exclusive},
      {"/candidateRange/candidateCount", slice.end_exclusive - slice.start_inclusive},
      {"/candidateRange/candidateUniverseSize", pinned::kCandidateUniverseSize},
  };
  for (const auto& [pointer, pinned_value] : members) {
    if (!holds_pinned_value(document, pointer, Value::unsigned_integer(pinned_value))) {
      return false;
    }
  }
  return true;
}

}  // namespace

tl::expected<SliceAssignment, std::string> validate_slice(const qjson::Value& document) {
  auto authority =
      expect_pinned_strings(document,
                            {{"/schema", kSliceSchema},
                             {"/roundId", pinned::kRoundId},
                             {"/roundFingerprintSha256", pinned::kRoundFingerprintSha256}},
                            kAuthorityMismatch);
  if (!authority) return tl::unexpected(std::move(authority.error()));
  if (!holds_pinned_value(document, "/effects", zero_effects())) {
    return tl::unexpected(std::string(kAuthorityMismatch));
  }

  auto slice = pinned_slice_of(document);
  if (!slice) return tl::unexpected(std::move(slice.error()));
  const pinned::PinnedSlice& row = **slice;

  auto identity = expect_pinned_strings(
      document,
      {{"/sliceId", row.slice_id}, {"/sliceFingerprintSha256", row.slice_fingerprint_sha256}},
      kRangeMismatch);
  if (!identity) return tl::unexpected(std::move(identity.error()));
  if (!range_matches(document, row)) return tl::unexpected(std::string(kRangeMismatch));

  if (!document.is_object()) return tl::unexpected(std::string(kNotObject));
  const std::string address =
      content_address_without(document.as_object(), {"sliceId", "sliceFingerprintSha256"});
  if (address != row.slice_fingerprint_sha256) {
    return tl::unexpected(std::string(kAddressMismatch));
  }

  const qjson::Value* workload = document.find("workload");
  if (workload == nullptr) return tl::unexpected(std::string(kWorkloadMissing));
  return SliceAssignment{.slice = &row, .workload = workload};
}

}  // namespace tilvar
