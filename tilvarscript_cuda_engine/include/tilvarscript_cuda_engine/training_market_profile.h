// The market dataset's fingerprint: one SHA-256 over a provenance prefix and every
// bar's timestamp (length-prefixed, or eight 0xFF bytes when absent) and the bit
// patterns of its five prices and volume, streamed bar by bar. The worker checks
// its compiled-in bars against a pinned fingerprint and reports the training bars'
// fingerprint in its receipt.
//
//   std::string id = fingerprint_market_bars(bars);  // 64 lower-case hex digits
#pragma once

#include <span>
#include <string>

#include "tilvarscript_cuda_engine/model.h"

namespace tilvarscript_cuda_engine {

std::string fingerprint_market_bars(std::span<const Bar> bars);

}  // namespace tilvarscript_cuda_engine
