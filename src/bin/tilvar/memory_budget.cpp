#include "memory_budget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>

namespace tilvar_cli {

namespace {

// A candidate's set costs its vector and one block of (name, value) pairs, 40
// bytes a pair. A listed candidate costs about 660 bytes plus 450 per parameter
// in all, its set included: measured over 100,000 rows of 2, 8 and 22
// parameters and 10,000,000 rows of 3, within 10 % of every run and above most.
constexpr std::uint64_t kSetBytes = 48;
constexpr std::uint64_t kSetParamBytes = 40;
constexpr std::uint64_t kListedBytes = 660;
constexpr std::uint64_t kListedParamBytes = 450;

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

std::uint64_t available_memory_bytes() {
  std::uint64_t available = std::numeric_limits<std::uint64_t>::max();
  // What the kernel can give without swapping (free memory and reclaimable
  // caches), or else the physical memory.
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  bool found = false;
  while (!found && meminfo >> key >> kib) {
    found = key == "MemAvailable:";
    meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (found) {
    available = saturating_mul(kib, 1024);
  } else {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
      available =
          saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
    }
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    available = std::min<std::uint64_t>(available, limit.rlim_cur);
  }
  return available;
}

std::uint64_t sweep_memory_bytes(std::uint64_t rows, std::uint64_t listed, std::uint64_t params) {
  listed = std::min(listed, rows);
  const std::uint64_t sets = saturating_mul(rows, per_row(kSetBytes, kSetParamBytes, params));
  const std::uint64_t entries = saturating_mul(
      listed, per_row(kListedBytes - kSetBytes, kListedParamBytes - kSetParamBytes, params));
  return saturating_add(sets, entries);
}

tl::expected<void, std::string> check_sweep_fits(std::uint64_t rows, std::uint64_t listed,
                                                 std::uint64_t params, std::uint64_t available) {
  const std::uint64_t needed = sweep_memory_bytes(rows, listed, params);
  if (needed <= available) return {};
  return tl::unexpected(std::to_string(rows) + " candidates of " + std::to_string(params) +
                        " parameters need about " + std::to_string(needed / kMiB) +
                        " MiB, more than the " + std::to_string(available / kMiB) +
                        " MiB of memory available; choose a narrower range");
}

}  // namespace tilvar_cli
