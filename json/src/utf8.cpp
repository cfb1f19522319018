/*
 * Checks and decodes UTF-8 one sequence at a time. The first function measures the sequence at the
 * front of a view and gives 0 for an empty, malformed or cut-off one. The second turns a measured
 * sequence into its code point without checking it again, so it needs a non-zero length obtained
 * from the same bytes.
 */
#include "qjson/utf8.h"

namespace qjson::utf8 {

std::size_t sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80U) return 1;
  std::size_t length = 0;
  // The allowed range of the second byte is what rules out overlong forms,
  // surrogates and code points above U+10FFFF.
  unsigned char second_low = 0x80U;
  unsigned char second_high = 0xBFU;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    if (lead == 0xE0U) second_low = 0xA0U;
    if (lead == 0xEDU) second_high = 0x9FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    if (lead == 0xF0U) second_low = 0x90U;
    if (lead == 0xF4U) second_high = 0x8FU;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  const auto second = static_cast<unsigned char>(s[1]);
  if (second < second_low || second > second_high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0U) != 0x80U) return 0;
  }
  return length;
}

char32_t code_point(std::string_view s, std::size_t length) {
  const auto lead = static_cast<unsigned char>(s[0]);
  if (length == 1) return lead;
  constexpr unsigned char kLeadBits[] = {0, 0, 0x1FU, 0x0FU, 0x07U};
  char32_t cp = lead & kLeadBits[length];
  for (std::size_t k = 1; k < length; ++k) {
    // Each byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3FU);
  }
  return cp;
}

}  // namespace qjson::utf8
