#include "tilvar_core/documents/document_text.h"

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "tilvar_core/documents/failure_document.h"

namespace tilvar {

tl::expected<qjson::Value, std::string> parse_document(std::string_view text,
                                                       std::string_view what) {
  // The tool's documents are read one way only: a key given twice would let
  // two readers see two different documents under one verdict.
  auto document = qjson::read(text, {.duplicate_keys = qjson::DuplicateKeys::Reject});
  if (!document) {
    return tl::unexpected(std::string(what) + " is not one JSON document: " + document.error());
  }
  return document;
}

std::string error_document_text(std::string_view message) {
  const qjson::Value document = qjson::Object{
      {"error",
       qjson::Object{{"message", tilvar::cut_to_characters(message, kToolMessageCharacters)}}},
      {"ok", false},
  };
  return document_line(document);
}

std::string document_line(const qjson::Value& value) {
  std::string line = qjson::canonical_json::write(value);
  line.push_back('\n');
  return line;
}

}  // namespace tilvar
