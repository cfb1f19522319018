#include "round_merge.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "failure_document.h"
#include "qjson/sha256.h"
#include "receipt_verify.h"
#include "streams.h"
#include "tilvarscript_cuda_engine/text.h"

namespace tilvar_cli {

using qjson::Kind;
using qjson::Value;

namespace {

constexpr std::string_view kResultIdPrefix = "TGRR-";
constexpr std::size_t kIdentifierDigits = 20;

// The identities every slice of one round shares, as pointers into the receipt.
constexpr std::string_view kSharedIdentities[] = {
    "/roundId",
    "/roundFingerprintSha256",
    "/workloadId",
    "/workloadFingerprintSha256",
    "/datasetFingerprintSha256",
    "/trainingFingerprintSha256",
    "/candidateRange/candidateUniverseSize",
};

std::string check_failure(std::string_view label, const char* check, std::string_view detail) {
  return std::string(label) + ": check " + check + " failed: " + std::string(detail);
}

std::uint64_t range_figure(const VerifiedSlice& slice, std::string_view key) {
  return slice.receipt->find("candidateRange")->find(key)->as_unsigned();
}

tl::expected<void, std::string> check_identities(const std::vector<VerifiedSlice>& slices) {
  const VerifiedSlice& first = slices.front();
  for (std::string_view pointer : kSharedIdentities) {
    const Value* reference = qjson::value_at(*first.receipt, pointer);
    if (reference == nullptr) {
      return tl::unexpected(check_failure(first.label, kCheckRoundIdentity,
                                          "the receipt has no " + std::string(pointer.substr(1))));
    }
    for (const VerifiedSlice& slice : slices) {
      const Value* value = qjson::value_at(*slice.receipt, pointer);
      if (value == nullptr || !(*value == *reference)) {
        return tl::unexpected(
            check_failure(slice.label, kCheckRoundIdentity,
                          std::string(pointer.substr(1)) + " differs from that of " + first.label));
      }
    }
  }
  return {};
}

tl::expected<void, std::string> check_indices(const std::vector<VerifiedSlice>& slices,
                                              bool require_complete) {
  std::vector<const VerifiedSlice*> by_index(kRoundSliceCount, nullptr);
  for (const VerifiedSlice& slice : slices) {
    const Value* index = slice.receipt->find("sliceIndex");
    if (index == nullptr || index->kind() != Kind::Unsigned) {
      return tl::unexpected(
          check_failure(slice.label, kCheckSliceIndices, "the receipt has no unsigned sliceIndex"));
    }
    if (const Value* id = slice.receipt->find("sliceId"); id == nullptr || !id->is_string()) {
      return tl::unexpected(
          check_failure(slice.label, kCheckSliceIndices, "the receipt has no sliceId string"));
    }
    const std::uint64_t n = index->as_unsigned();
    if (n >= kRoundSliceCount) {
      return tl::unexpected(check_failure(
          slice.label, kCheckSliceIndices,
          "slice index " + std::to_string(n) + " is not one of the round's slices 0, 1, 2"));
    }
    if (by_index[n] != nullptr) {
      return tl::unexpected(
          check_failure(slice.label, kCheckSliceIndices,
                        "slice " + std::to_string(n) + " is also given by " + by_index[n]->label));
    }
    by_index[n] = &slice;
  }
  if (!require_complete) return {};
  for (std::uint64_t n = 0; n < kRoundSliceCount; ++n) {
    if (by_index[n] == nullptr) {
      return tl::unexpected(
          check_failure("round", kCheckSliceIndices, "slice " + std::to_string(n) + " is missing"));
    }
  }
  return {};
}

tl::expected<void, std::string> check_coverage(const std::vector<VerifiedSlice>& ordered) {
  std::uint64_t next_start = 0;
  for (const VerifiedSlice& slice : ordered) {
    const std::uint64_t start = range_figure(slice, "startInclusive");
    if (start != next_start) {
      return tl::unexpected(check_failure(
          slice.label, kCheckSliceCoverage,
          "slice " + std::to_string(slice.slice_index()) + " starts at " + std::to_string(start) +
              " where the slices before it end at " + std::to_string(next_start)));
    }
    next_start = range_figure(slice, "endExclusive");
  }
  const VerifiedSlice& last = ordered.back();
  const std::uint64_t universe = range_figure(last, "candidateUniverseSize");
  if (next_start != universe) {
    return tl::unexpected(check_failure(last.label, kCheckSliceCoverage,
                                        "the slices end at " + std::to_string(next_start) +
                                            " short of the universe of " +
                                            std::to_string(universe)));
  }
  return {};
}

Value slice_entry(const VerifiedSlice& slice) {
  const Value& receipt = *slice.receipt;
  return qjson::Object{
      {"executionId", *receipt.find("executionId")},
      {"receiptFingerprintSha256", *receipt.find("receiptFingerprintSha256")},
      {"sliceId", *receipt.find("sliceId")},
      {"sliceIndex", *receipt.find("sliceIndex")},
  };
}

}  // namespace

std::uint64_t VerifiedSlice::slice_index() const {
  return receipt->find("sliceIndex")->as_unsigned();
}

const qjson::Array& VerifiedSlice::candidates() const {
  return receipt->find("candidates")->as_array();
}

std::optional<RoundPick> select_round_best(const std::vector<VerifiedSlice>& slices) {
  std::vector<const Value*> scores;
  std::vector<RoundPick> places;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    const qjson::Array& candidates = slices[s].candidates();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      scores.push_back(candidates[c].find("qualityScore"));
      places.push_back(RoundPick{s, c});
    }
  }
  const std::optional<std::size_t> best = select_best_position(scores);
  if (!best) return std::nullopt;
  return places[*best];
}

tl::expected<std::vector<VerifiedSlice>, std::string> verify_round_members(
    const std::vector<NamedResponse>& responses, bool require_complete) {
  if (responses.empty()) return tl::unexpected(std::string("no response was given"));
  std::vector<VerifiedSlice> slices;
  slices.reserve(responses.size());
  for (const NamedResponse& named : responses) {
    auto verified = verify_response(named.response, std::nullopt);
    if (!verified) return tl::unexpected(named.label + ": " + verified.error().text());
    slices.push_back(VerifiedSlice{named.label, named.response.find("receipt")});
  }
  if (auto same = check_identities(slices); !same) return tl::unexpected(std::move(same.error()));
  if (auto indices = check_indices(slices, require_complete); !indices) {
    return tl::unexpected(std::move(indices.error()));
  }
  std::stable_sort(slices.begin(), slices.end(),
                   [](const VerifiedSlice& a, const VerifiedSlice& b) {
                     return a.slice_index() < b.slice_index();
                   });
  if (require_complete) {
    if (auto covered = check_coverage(slices); !covered) {
      return tl::unexpected(std::move(covered.error()));
    }
  }
  return slices;
}

tl::expected<Value, std::string> round_result(const std::vector<VerifiedSlice>& slices) {
  const std::optional<RoundPick> pick = select_round_best(slices);
  if (!pick) return tl::unexpected(std::string("the round holds no candidate"));

  const Value& first = *slices.front().receipt;
  qjson::Array entries;
  std::uint64_t evaluated = 0;
  for (const VerifiedSlice& slice : slices) {
    entries.push_back(slice_entry(slice));
    evaluated += slice.receipt->find("candidatesEvaluated")->as_unsigned();
  }
  const VerifiedSlice& best_slice = slices[pick->slice];
  qjson::Object best = best_slice.candidates()[pick->candidate].as_object();
  best.emplace("sliceIndex", Value::unsigned_integer(best_slice.slice_index()));

  qjson::Object body{
      {"bestCandidate", std::move(best)},
      {"candidatesEvaluated", Value::unsigned_integer(evaluated)},
      {"datasetFingerprintSha256", *first.find("datasetFingerprintSha256")},
      {"effects", slice_worker::zero_effects()},
      {"formalVerdictEligible", false},
      {"ok", true},
      {"roundFingerprintSha256", *first.find("roundFingerprintSha256")},
      {"roundId", *first.find("roundId")},
      {"schema", kRoundResultSchema},
      {"slices", std::move(entries)},
      {"workloadFingerprintSha256", *first.find("workloadFingerprintSha256")},
      {"workloadId", *first.find("workloadId")},
  };
  std::string fingerprint = qjson::sha256_value(Value(body));
  std::string result_id =
      std::string(kResultIdPrefix) +
      tilvarscript_cuda_engine::text::ascii_upper(fingerprint.substr(0, kIdentifierDigits));
  body.emplace("resultFingerprintSha256", std::move(fingerprint));
  body.emplace("resultId", std::move(result_id));
  return body;
}

tl::expected<Value, std::string> merge_round(const std::vector<NamedResponse>& responses) {
  auto slices = verify_round_members(responses, true);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  return round_result(*slices);
}

tl::expected<std::vector<NamedResponse>, std::string> read_responses(
    const std::vector<std::string>& paths) {
  std::vector<NamedResponse> responses;
  responses.reserve(paths.size());
  for (const std::string& path : paths) {
    auto document = read_file_document(path);
    if (!document) return tl::unexpected(std::move(document.error()));
    responses.push_back(NamedResponse{path, std::move(*document)});
  }
  return responses;
}

}  // namespace tilvar_cli
