#include "tilvar_core/evaluation/memory_budget.h"

#include <algorithm>
#include <limits>
#include <string>

namespace tilvar {

namespace {

// A held set costs its vector and one block of (name, value) pairs, 40 bytes
// a pair. A listed candidate costs about 540 bytes plus 250 per parameter in
// the answer document and its text, and 3,800 bytes more when it carries its
// score and metrics. A candidate in flight costs about 2,000 bytes plus 5.2
// per bar (its applied plan, its run with the trade log, its share of the
// chunk's series). Measured beyond a one-candidate run of the same input:
// listings (which hold their sets) of 100,000 rows of 2, 8 and 22 parameters
// and 10,000,000 of 3; evaluated lists of 19,635 and 100,000 rows of 4
// parameters over 800 bars; --top 10 on 15 threads over 800 and 10,000 bars.
// Within 10 % of those runs and above most; one thread holds about 3 MiB more
// than its chunk, which no estimate of a large sweep misses.
constexpr std::uint64_t kSetBytes = 48;
constexpr std::uint64_t kSetParamBytes = 40;
// A name past the 15 bytes a string holds itself: a heap block of 32 bytes
// and the allocator's header.
constexpr std::uint64_t kLongNameBytes = 48;
constexpr std::size_t kInlineNameBytes = 15;
constexpr std::uint64_t kListedBytes = 540;
constexpr std::uint64_t kListedParamBytes = 250;
constexpr std::uint64_t kScoredBytes = 3'800;
constexpr std::uint64_t kInFlightBytes = 2'000;
constexpr std::uint64_t kInFlightBarTenths = 52;  // 5.2 bytes a bar

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// a + b * params
std::uint64_t per_row(std::uint64_t a, std::uint64_t b, std::uint64_t params) {
  return saturating_add(a, saturating_mul(b, params));
}

}  // namespace

std::uint64_t sweep_memory_bytes(const SweepFootprint& footprint) {
  const std::uint64_t params = footprint.params;
  const std::uint64_t sets = saturating_mul(
      footprint.held_sets, saturating_add(per_row(kSetBytes, kSetParamBytes, params),
                                          saturating_mul(footprint.long_names, kLongNameBytes)));
  const std::uint64_t entry = saturating_add(per_row(kListedBytes, kListedParamBytes, params),
                                             footprint.evaluated ? kScoredBytes : 0);
  const std::uint64_t listed = saturating_mul(std::min(footprint.listed, footprint.rows), entry);
  const std::uint64_t flight = saturating_mul(
      footprint.in_flight,
      saturating_add(kInFlightBytes, saturating_mul(footprint.bars, kInFlightBarTenths) / 10));
  return saturating_add(saturating_add(saturating_add(sets, listed), flight),
                        footprint.answer_bytes);
}

std::uint64_t long_name_count(const std::vector<tilvarscript_cuda_engine::ParamSpec>& params) {
  return static_cast<std::uint64_t>(
      std::count_if(params.begin(), params.end(), [](const tilvarscript_cuda_engine::ParamSpec& p) {
        return p.name.size() > kInlineNameBytes;
      }));
}

tl::expected<void, std::string> check_sweep_fits(const SweepFootprint& footprint,
                                                 std::uint64_t available) {
  const std::uint64_t needed = sweep_memory_bytes(footprint);
  if (needed <= available) return {};
  return tl::unexpected(
      std::to_string(footprint.rows) + " candidates of " + std::to_string(footprint.params) +
      " parameters need about " + std::to_string(needed / kMiB) + " MiB, more than the " +
      std::to_string(available / kMiB) + " MiB of memory available; choose a narrower range");
}

}  // namespace tilvar
