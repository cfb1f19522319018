// The number texts that the rewriting writes into condition lines.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>

#include "sweep/internal.h"

namespace tilvarscript_cuda_engine::sweep_detail {
namespace {

// 2^-52: the spacing of doubles at 1.0; a smaller fractional part counts as
// none.
constexpr double kIntegralTolerance = 2.220446049250313080847263336181640625e-16;

constexpr double kTwo64 = 18446744073709551616.0;

bool is_integral(double v) { return std::fabs(v - std::trunc(v)) < kIntegralTolerance; }

std::string signed_integer_text(double v) { return std::to_string(saturating_i64(v)); }

// Large enough for any fixed-notation double that is not integral (|v| < 2^52)
// and for the texts of infinities and NaN.
constexpr std::size_t kBufferSize = 128;

}  // namespace

std::uint64_t integer_value(double v) {
  const double r = std::round(v);
  if (!(r > 0.0)) return 0;  // NaN, negatives and zero
  if (r >= kTwo64) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

std::string integer_text(std::uint64_t value) { return std::to_string(value); }

std::string threshold_text(double v) {
  if (is_integral(v)) return signed_integer_text(v);
  // Not integral, so finite with |v| < 2^52, or NaN / infinite.
  std::array<char, kBufferSize> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed, 4);
  if (result.ec != std::errc()) return {};
  std::string text(buffer.data(), result.ptr);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  return text;
}

std::string three_decimal_text(double v) {
  const double scaled = v * 1000.0;
  const double m = std::round(scaled) / 1000.0;
  if (is_integral(m)) return signed_integer_text(m);
  std::array<char, kBufferSize> buffer{};
  // Without a precision, fixed notation gives the shortest text that reads back
  // as m.
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), m, std::chars_format::fixed);
  if (result.ec != std::errc()) return {};
  return std::string(buffer.data(), result.ptr);
}

}  // namespace tilvarscript_cuda_engine::sweep_detail
