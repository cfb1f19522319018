#include "tilvarscript_cuda_engine/training_market_profile.h"

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#include "qjson/sha256.h"

namespace tilvarscript_cuda_engine {
namespace {

// The provenance tag and its terminating zero byte.
constexpr std::string_view kProvenancePrefix{"quenrith.dataset_provenance.v1\0", 31};

// Little-endian by construction, whatever the byte order of the machine.
void put_u64_le(std::uint64_t value, char* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string fingerprint_market_bars(std::span<const Bar> bars) {
  qjson::Sha256 sha;
  sha.update(kProvenancePrefix);
  std::array<char, 8> length{};
  std::array<char, 40> values{};
  for (const Bar& bar : bars) {
    if (bar.timestamp) {
      put_u64_le(bar.timestamp->size(), length.data());
      sha.update({length.data(), length.size()});
      sha.update(*bar.timestamp);
    } else {
      // The length field set to all ones marks an absent timestamp.
      put_u64_le(~std::uint64_t{0}, length.data());
      sha.update({length.data(), length.size()});
    }
    // The bit patterns as they are: 0.0 and -0.0 are different data.
    const double fields[] = {bar.open, bar.high, bar.low, bar.close, bar.volume};
    for (std::size_t i = 0; i < 5; ++i) {
      put_u64_le(std::bit_cast<std::uint64_t>(fields[i]), values.data() + 8 * i);
    }
    sha.update({values.data(), values.size()});
  }
  return sha.finish_hex();
}

}  // namespace tilvarscript_cuda_engine
