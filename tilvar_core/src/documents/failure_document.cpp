#include "tilvar_core/documents/failure_document.h"

#include <cstdint>

#include "qjson/canonical_json.h"
#include "qjson/utf8.h"

namespace tilvar {

qjson::Value zero_effects() {
  return qjson::Object{
      {"createsRun", false}, {"externalActions", false}, {"opensHoldout", false},
      {"publishes", false},  {"writesLedger", false},
  };
}

namespace {

using qjson::utf8::sequence_length;

}  // namespace

std::string cut_to_characters(std::string_view text, std::size_t limit) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() < limit * 4 ? text.size() : limit * 4);
  std::size_t characters = 0;
  while (!text.empty() && characters < limit) {
    const std::size_t length = sequence_length(text);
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

}  // namespace tilvar
