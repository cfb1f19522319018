#include "tilvar_core/documents/round_merge.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "qjson/sha256.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/documents/receipt.h"
#include "tilvar_core/documents/receipt_verify.h"

namespace tilvar {

using qjson::Kind;
using qjson::Value;

std::string check_failure(std::string_view label, const char* check, std::string_view detail) {
  return std::string(label) + ": check " + check + " failed: " + std::string(detail);
}

namespace {

namespace keys = tilvar::receipt_keys;

// The identities every slice of one round shares, as receipt members; the
// universe size is compared through the verified view.
constexpr const char* kSharedIdentities[] = {
    keys::kRoundId,
    keys::kRoundFingerprint,
    keys::kWorkloadId,
    keys::kWorkloadFingerprint,
    keys::kDatasetFingerprint,
    keys::kTrainingFingerprint,
};

tl::expected<void, std::string> check_identities(const std::vector<VerifiedSlice>& slices) {
  const VerifiedSlice& first = slices.front();
  for (std::string_view key : kSharedIdentities) {
    const Value* reference = first.view.member(key);
    if (reference == nullptr) {
      return tl::unexpected(check_failure(first.label, kCheckRoundIdentity,
                                          "the receipt has no " + std::string(key)));
    }
    for (const VerifiedSlice& slice : slices) {
      const Value* value = slice.view.member(key);
      if (value == nullptr || !(*value == *reference)) {
        return tl::unexpected(
            check_failure(slice.label, kCheckRoundIdentity,
                          std::string(key) + " differs from that of " + first.label));
      }
    }
  }
  for (const VerifiedSlice& slice : slices) {
    if (slice.view.range.universe != first.view.range.universe) {
      return tl::unexpected(check_failure(slice.label, kCheckRoundIdentity,
                                          std::string(keys::kCandidateRange) + "/" +
                                              keys::kCandidateUniverseSize +
                                              " differs from that of " + first.label));
    }
  }
  return {};
}

tl::expected<void, std::string> check_indices(const std::vector<VerifiedSlice>& slices,
                                              bool require_complete) {
  std::vector<const VerifiedSlice*> by_index(kRoundSliceCount, nullptr);
  for (const VerifiedSlice& slice : slices) {
    if (!slice.view.slice_index) {
      return tl::unexpected(
          check_failure(slice.label, kCheckSliceIndices, "the receipt has no unsigned sliceIndex"));
    }
    if (!slice.view.slice_id) {
      return tl::unexpected(
          check_failure(slice.label, kCheckSliceIndices, "the receipt has no sliceId string"));
    }
    const std::uint64_t n = *slice.view.slice_index;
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
    const std::uint64_t start = slice.view.range.start;
    if (start != next_start) {
      return tl::unexpected(check_failure(
          slice.label, kCheckSliceCoverage,
          "slice " + std::to_string(slice.slice_index()) + " starts at " + std::to_string(start) +
              " where the slices before it end at " + std::to_string(next_start)));
    }
    next_start = slice.view.range.end;
  }
  const VerifiedSlice& last = ordered.back();
  const std::uint64_t universe = last.view.range.universe;
  if (next_start != universe) {
    return tl::unexpected(check_failure(last.label, kCheckSliceCoverage,
                                        "the slices end at " + std::to_string(next_start) +
                                            " short of the universe of " +
                                            std::to_string(universe)));
  }
  return {};
}

Value slice_entry(const VerifiedSlice& slice) {
  const ReceiptView& view = slice.view;
  qjson::Object entry;
  entry.emplace(keys::kExecutionId, std::string(view.execution_id));
  entry.emplace(keys::kReceiptFingerprint, std::string(view.receipt_fingerprint));
  entry.emplace(keys::kSliceId, *view.slice_id);
  entry.emplace(keys::kSliceIndex, Value::unsigned_integer(*view.slice_index));
  return entry;
}

}  // namespace

std::uint64_t VerifiedSlice::slice_index() const {
  return receipt->find(keys::kSliceIndex)->as_unsigned();
}

const qjson::Array& VerifiedSlice::candidates() const {
  return receipt->find(keys::kCandidates)->as_array();
}

std::optional<RoundPick> select_round_best(const std::vector<VerifiedSlice>& slices) {
  std::vector<const Value*> scores;
  std::vector<RoundPick> places;
  for (std::size_t s = 0; s < slices.size(); ++s) {
    const qjson::Array& candidates = slices[s].candidates();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      scores.push_back(candidates[c].find(keys::kQualityScore));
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
    if (named.view) {
      slices.push_back(VerifiedSlice{named.label, named.view->receipt, *named.view});
      continue;
    }
    auto verified = verify_response(named.response, std::nullopt);
    if (!verified) return tl::unexpected(named.label + ": " + verified.error().text());
    slices.push_back(VerifiedSlice{named.label, verified->view.receipt, std::move(verified->view)});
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

  const ReceiptView& first = slices.front().view;
  qjson::Array entries;
  std::uint64_t evaluated = 0;
  for (const VerifiedSlice& slice : slices) {
    entries.push_back(slice_entry(slice));
    evaluated += slice.view.candidates_evaluated;
  }
  const VerifiedSlice& best_slice = slices[pick->slice];
  qjson::Object best = best_slice.view.candidates[pick->candidate].record->as_object();
  best.emplace(keys::kSliceIndex, Value::unsigned_integer(*best_slice.view.slice_index));

  namespace result = round_result_keys;
  qjson::Object body{
      {result::kBestCandidate, std::move(best)},
      {result::kCandidatesEvaluated, Value::unsigned_integer(evaluated)},
      {result::kDatasetFingerprint, *first.member(keys::kDatasetFingerprint)},
      {result::kEffects, tilvar::zero_effects()},
      {result::kFormalVerdictEligible, false},
      {result::kOk, true},
      {result::kRoundFingerprint, *first.member(keys::kRoundFingerprint)},
      {result::kRoundId, *first.member(keys::kRoundId)},
      {result::kSchema, kRoundResultSchema},
      {result::kSlices, std::move(entries)},
      {result::kWorkloadFingerprint, *first.member(keys::kWorkloadFingerprint)},
      {result::kWorkloadId, *first.member(keys::kWorkloadId)},
  };
  return sealed(std::move(body), kRoundResultSeal);
}

tl::expected<void, std::string> check_round_answers(const std::vector<NamedResponse>& responses,
                                                    std::vector<RoundSlice>& slices) {
  for (const NamedResponse& named : responses) {
    std::optional<VerifiedResponse> verified;
    if (!named.view) {
      auto passed = verify_response(named.response, std::nullopt);
      if (!passed) return tl::unexpected(named.label + ": " + passed.error().text());
      verified = std::move(*passed);
    }
    const ReceiptView& view = named.view ? *named.view : verified->view;
    RoundSlice* slice = view.slice_index ? slice_of_index(slices, *view.slice_index) : nullptr;
    if (slice == nullptr) {
      return tl::unexpected(
          check_failure(named.label, kCheckSliceIdentity,
                        view.slice_index ? "it answers slice " + std::to_string(*view.slice_index) +
                                               ", and no slice document of that index was given"
                                         : std::string("the receipt has no unsigned sliceIndex")));
    }
    auto expected = recompute_slice(*slice);
    if (!expected) return tl::unexpected(std::move(expected.error()));
    if (auto answers = check_slice_answer(view, *slice, **expected); !answers) {
      return tl::unexpected(named.label + ": " + answers.error().text());
    }
  }
  return {};
}

tl::expected<Value, std::string> merge_round(const std::vector<NamedResponse>& responses,
                                             std::vector<RoundSlice>& round_slices) {
  if (auto answers = check_round_answers(responses, round_slices); !answers) {
    return tl::unexpected(std::move(answers.error()));
  }
  auto slices = verify_round_members(responses, true);
  if (!slices) return tl::unexpected(std::move(slices.error()));
  return round_result(*slices);
}

}  // namespace tilvar
