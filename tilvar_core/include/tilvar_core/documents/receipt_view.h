// A typed view of one worker response, produced once by `verify_response` after
// every check has passed, and read by round merge, report and verdict instead of
// looking keys up again. The view borrows from the response document, which
// must outlive it; every member it names has been checked to be present and of
// its kind, so readers need no further lookups of their own.
//
//   auto verified = verify_response(response, std::nullopt);
//   for (const CandidateView& c : verified->view.candidates) use(c.global_index, c.score);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qjson/value.h"
#include "tilvar_core/documents/receipt_keys.h"

namespace tilvar {

// One candidate record of the receipt.
struct CandidateView {
  const qjson::Value* record = nullptr;  // the whole record, fingerprint included
  std::uint64_t global_index = 0;
  double score = 0.0;                    // the quality score; NaN where the receipt holds null
  const qjson::Array* params = nullptr;  // [name, number or null] pairs
  const qjson::Value* training_metrics = nullptr;  // a metric summary

  // The value of parameter `name`; nullopt when absent or null.
  std::optional<double> param(std::string_view name) const;
  // The summary's closedTrades count.
  std::uint64_t closed_trades() const;
};

struct CandidateRangeView {
  std::uint64_t start = 0;  // inclusive
  std::uint64_t end = 0;    // exclusive
  std::uint64_t count = 0;
  std::uint64_t universe = 0;
};

struct ReceiptView {
  const qjson::Value* receipt = nullptr;
  std::string_view body_text;  // receiptCanonicalBodyJson
  std::string_view execution_id;
  std::string_view receipt_fingerprint;
  CandidateRangeView range;
  std::uint64_t candidates_evaluated = 0;
  std::vector<CandidateView> candidates;  // in receipt order = increasing global index
  std::size_t best_position = 0;          // the selection rule's pick among `candidates`
  // Read but not demanded by verification (round merge demands them).
  std::optional<std::uint64_t> slice_index;
  std::optional<std::string_view> slice_id;  // borrowed from the receipt
  std::optional<std::string_view> round_id;

  // The receipt member `key`; nullptr when absent.
  const qjson::Value* member(std::string_view key) const { return receipt->find(key); }
};

}  // namespace tilvar
