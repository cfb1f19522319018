#include "failure_document.h"

#include <cstdint>

#include "qjson/canonical_json.h"

namespace slice_worker {

qjson::Value zero_effects() {
  return qjson::Object{
      {"createsRun", false}, {"externalActions", false}, {"opensHoldout", false},
      {"publishes", false},  {"writesLedger", false},
  };
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when
// its first byte starts none (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF or a truncated sequence).
std::size_t well_formed_sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < second_low || byte(1) > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string cut_to_characters(std::string_view text, std::size_t limit) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() < limit * 4 ? text.size() : limit * 4);
  std::size_t characters = 0;
  while (!text.empty() && characters < limit) {
    const std::size_t length = well_formed_sequence_length(text);
    if (length == 0) {
      out.append(kReplacement);
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
    ++characters;
  }
  return out;
}

std::string failure_document_text(std::string_view message) {
  const qjson::Value document = qjson::Object{
      {"effects", zero_effects()},
      {"error", qjson::Object{{"code", kFailureCode},
                              {"message", cut_to_characters(message, kMaxMessageCharacters)}}},
      {"ok", false},
      {"schema", kResponseSchema},
  };
  return qjson::canonical_json::write(document);
}

}  // namespace slice_worker
