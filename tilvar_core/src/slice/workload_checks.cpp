#include "tilvar_core/slice/workload_checks.h"

#include <string_view>

#include "qjson/sha256.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/rules/document_checks.h"
#include "tilvar_core/rules/pinned_identities.h"
#include "tilvar_core/slice/dataset.h"

namespace tilvar {

namespace {

constexpr std::string_view kWorkloadSchema = "quenrith.tilvar_grid_training_workload.v1";

constexpr std::string_view kWorkloadMismatch = "slice parent workload mismatch";
constexpr std::string_view kContractMismatch = "TilvarScript contract fingerprint mismatch";
constexpr std::string_view kNotObject = "workload must be an object";
constexpr std::string_view kAddressMismatch = "parent workload content address mismatch";

struct PinnedMember {
  std::string_view pointer;
  qjson::Value value;
};

}  // namespace

tl::expected<void, std::string> validate_workload(const qjson::Value& workload) {
  auto identities =
      expect_pinned_strings(workload,
                            {{"/schema", kWorkloadSchema},
                             {"/workloadId", pinned::kWorkloadId},
                             {"/workloadFingerprintSha256", pinned::kWorkloadFingerprintSha256},
                             {"/challenge/contractSha256", pinned::kContractSha256},
                             {"/dataset/fingerprintSha256", pinned::kDatasetFingerprintSha256}},
                            kWorkloadMismatch);
  if (!identities) return identities;

  const PinnedMember members[] = {
      {"/dataset/trainingSlice/startInclusive",
       qjson::Value::unsigned_integer(kTrainingStartInclusive)},
      {"/dataset/trainingSlice/endExclusive",
       qjson::Value::unsigned_integer(kTrainingEndExclusive)},
      {"/dataset/withheldSlice/distributed", qjson::Value(false)},
      {"/candidateUniverse/candidateCount",
       qjson::Value::unsigned_integer(pinned::kCandidateUniverseSize)},
      {"/effects", zero_effects()},
  };
  for (const PinnedMember& member : members) {
    if (!holds_pinned_value(workload, member.pointer, member.value)) {
      return tl::unexpected(std::string(kWorkloadMismatch));
    }
  }

  auto body = qjson::string_at(workload, "/executionContract/body");
  if (!body) return tl::unexpected(std::move(body.error()));
  if (qjson::sha256_bytes(*body) != pinned::kContractSha256) {
    return tl::unexpected(std::string(kContractMismatch));
  }

  if (!workload.is_object()) return tl::unexpected(std::string(kNotObject));
  const std::string address =
      content_address_without(workload.as_object(), {"workloadId", "workloadFingerprintSha256"});
  if (address != pinned::kWorkloadFingerprintSha256) {
    return tl::unexpected(std::string(kAddressMismatch));
  }
  return {};
}

}  // namespace tilvar
