// The pinned training workload, the slice round that cuts its candidate universe
// of 100 into three contiguous ranges, and the three slice documents, each with
// the content addresses and identifiers the worker compiles in. A document's
// identity members are left out of its own address (the round has none inside).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qjson/value.h"

namespace fixtures {

inline constexpr std::uint64_t kCandidateUniverseSize = 100;

struct SliceRange {
  std::uint64_t start_inclusive;
  std::uint64_t end_exclusive;
};

inline constexpr std::array<SliceRange, 3> kSliceRanges = {{{0, 34}, {34, 67}, {67, 100}}};

struct IdentifiedDocument {
  qjson::Value document;
  std::string id;
  std::string fingerprint;
};

struct PinnedDocuments {
  std::string contract_sha256;
  std::string dataset_fingerprint;
  IdentifiedDocument workload;
  IdentifiedDocument round;
  std::array<IdentifiedDocument, 3> slices;
};

PinnedDocuments build_pinned_documents(std::string_view contract_text,
                                       std::string dataset_fingerprint);

}  // namespace fixtures
