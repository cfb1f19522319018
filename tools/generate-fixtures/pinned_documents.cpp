/*
 * Builds a chain of content-addressed JSON documents in which later ones quote the addresses of
 * earlier ones. The workload is hashed first, the round then cites its id and fingerprint, and the
 * slices cite the round and embed the whole workload. A change to the contract text, the dataset
 * fingerprint or a constant in the workload therefore alters the addresses of everything built
 * after it.
 */
#include "pinned_documents.h"

#include "qjson/sha256.h"
#include "tilvarscript_cuda_engine/text.h"

namespace fixtures {

namespace {

using qjson::Value;

// Identifiers keep just the first 20 digits of a fingerprint, in upper case, so "TGW-" gives 24
// characters. The full fingerprint is stored beside the id wherever a document cites another.
constexpr std::size_t kIdentifierDigits = 20;

// Shared by the workload, the round and the slices, so an edit here changes the fingerprints of
// all of them.
Value effects() {
  return qjson::Object{
      {"createsRun", false}, {"externalActions", false}, {"opensHoldout", false},
      {"publishes", false},  {"writesLedger", false},
  };
}

std::string identifier(std::string_view prefix, std::string_view fingerprint) {
  return std::string(prefix) +
         tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, kIdentifierDigits));
}

// `contract_sha256` must be the digest of `contract_text`, because the document carries both and
// nothing here compares them. The half-open ranges [0, 800) and [800, 1000) cover the 1000 bars
// with no gap or overlap; the counts are literals and have to be kept in step with the dataset
// that was fingerprinted.
Value workload_body(std::string_view contract_text, const std::string& contract_sha256,
                    const std::string& dataset_fingerprint) {
  return qjson::Object{
      {"schema", "quenrith.tilvar_grid_training_workload.v1"},
      {"challenge",
       qjson::Object{{"contractSha256", contract_sha256}, {"title", "EMA Cross RSI Filter"}}},
      {"dataset",
       qjson::Object{
           {"fingerprintSha256", dataset_fingerprint},
           {"barCount", Value::unsigned_integer(1000)},
           {"timeframe", "10m"},
           {"trainingSlice", qjson::Object{{"startInclusive", Value::unsigned_integer(0)},
                                           {"endExclusive", Value::unsigned_integer(800)}}},
           {"withheldSlice", qjson::Object{{"startInclusive", Value::unsigned_integer(800)},
                                           {"endExclusive", Value::unsigned_integer(1000)},
                                           {"distributed", false}}},
       }},
      {"candidateUniverse",
       qjson::Object{{"candidateCount", Value::unsigned_integer(kCandidateUniverseSize)}}},
      {"effects", effects()},
      {"executionContract", qjson::Object{{"body", contract_text},
                                          {"feeBps", Value::unsigned_integer(10)},
                                          {"language", "tilvarscript"}}},
  };
}

IdentifiedDocument identified_workload(Value body) {
  // Hash before the identity members go in, as a document cannot contain its own digest. To check
  // the address, remove workloadId and workloadFingerprintSha256 and hash the rest.
  std::string fingerprint = qjson::sha256_value(body);
  std::string id = identifier("TGW-", fingerprint);
  // Copied rather than moved, since both strings are still needed for the returned struct.
  body.as_object().emplace("workloadId", id);
  body.as_object().emplace("workloadFingerprintSha256", fingerprint);
  return {std::move(body), std::move(id), std::move(fingerprint)};
}

IdentifiedDocument identified_round(const IdentifiedDocument& workload) {
  qjson::Array slices;
  // The ranges [0, 34), [34, 67) and [67, 100) give candidate counts of 34, 33 and 33, which add
  // up to the universe of 100.
  for (std::size_t index = 0; index < kSliceRanges.size(); ++index) {
    const SliceRange& range = kSliceRanges[index];
    qjson::Object entry{
        {"sliceIndex", Value::unsigned_integer(index)},
        {"startInclusive", Value::unsigned_integer(range.start_inclusive)},
        {"endExclusive", Value::unsigned_integer(range.end_exclusive)},
        {"candidateCount", Value::unsigned_integer(range.end_exclusive - range.start_inclusive)},
    };
    slices.emplace_back(std::move(entry));
  }
  Value round = qjson::Object{
      {"schema", "quenrith.tilvar_grid_slice_round.v1"},
      {"workloadId", workload.id},
      {"workloadFingerprintSha256", workload.fingerprint},
      {"candidateUniverseSize", Value::unsigned_integer(kCandidateUniverseSize)},
      {"effects", effects()},
      {"slices", std::move(slices)},
  };
  // The round gains no members after this point, so its document can be hashed just as it stands;
  // its id and fingerprint travel in the returned struct and inside the slices.
  std::string fingerprint = qjson::sha256_value(round);
  std::string id = identifier("TGSR-", fingerprint);
  return {std::move(round), std::move(id), std::move(fingerprint)};
}

// `index` must be below kSliceRanges.size(), as the lookup does no bounds check.
IdentifiedDocument identified_slice(std::size_t index, const IdentifiedDocument& round,
                                    const IdentifiedDocument& workload) {
  const SliceRange& range = kSliceRanges[index];
  Value slice = qjson::Object{
      {"schema", "quenrith.tilvar_grid_candidate_slice.v1"},
      {"roundId", round.id},
      {"roundFingerprintSha256", round.fingerprint},
      {"effects", effects()},
      {"sliceIndex", Value::unsigned_integer(index)},
      {"candidateRange",
       qjson::Object{
           {"startInclusive", Value::unsigned_integer(range.start_inclusive)},
           {"endExclusive", Value::unsigned_integer(range.end_exclusive)},
           {"candidateCount", Value::unsigned_integer(range.end_exclusive - range.start_inclusive)},
           {"candidateUniverseSize", Value::unsigned_integer(kCandidateUniverseSize)},
       }},
      {"workload", workload.document},
  };
  // The embedded workload already holds its own identity members, and they count towards this
  // digest. Only sliceId and sliceFingerprintSha256 are left out.
  std::string fingerprint = qjson::sha256_value(slice);
  std::string id = identifier("TGS-", fingerprint);
  slice.as_object().emplace("sliceId", id);
  slice.as_object().emplace("sliceFingerprintSha256", fingerprint);
  return {std::move(slice), std::move(id), std::move(fingerprint)};
}

}  // namespace

PinnedDocuments build_pinned_documents(std::string_view contract_text,
                                       std::string dataset_fingerprint) {
  PinnedDocuments pinned;
  pinned.contract_sha256 = qjson::sha256_bytes(contract_text);
  // The parameter is moved from here, so the code below reads the fingerprint from `pinned`.
  pinned.dataset_fingerprint = std::move(dataset_fingerprint);
  pinned.workload = identified_workload(
      workload_body(contract_text, pinned.contract_sha256, pinned.dataset_fingerprint));
  pinned.round = identified_round(pinned.workload);
  // The slices array and kSliceRanges both have three entries, which keeps `index` valid for both.
  for (std::size_t index = 0; index < pinned.slices.size(); ++index) {
    pinned.slices[index] = identified_slice(index, pinned.round, pinned.workload);
  }
  return pinned;
}

}  // namespace fixtures
