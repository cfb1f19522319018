// The worker's pipeline on arbitrary bytes, as main would print it: either the
// response or the fail-closed error document, never both and never neither.
// Checked: a failure message comes from the worker's catalogue; the error
// document is one canonical line, its message valid UTF-8 and at most 500
// characters, the failure message's own first characters; a response is one
// canonical line whose receipt verifies against its canonical body text and
// fingerprint, it answers only inputs equal (as JSON values) to a pinned slice,
// and the same slice always gets the same receipt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "qjson/sha256.h"
#include "support.h"
#include "tilvar_core/documents/failure_document.h"
#include "tilvar_core/slice/pipeline.h"
#include "tilvar_core/slice/slice_input.h"

namespace {

// Bounds the fixture names (slice-0.json to slice-2.json), the accepted sliceIndex and both
// per-slice arrays, so a new fixture needs this raised with it.
constexpr std::size_t kPinnedSlices = 3;

struct CatalogueEntry {
  std::string_view text;
  bool takes_value;  // the text is a prefix followed by an inserted value
};

// Every message the pipeline can return, in the order of its checks.
constexpr CatalogueEntry kCatalogue[] = {
    {"cannot read stdin: ", true},
    {"slice input is empty or exceeds its bound", false},
    {"slice JSON is invalid: ", true},
    {"missing string at ", true},
    {"slice authority identity mismatch", false},
    {"slice index is invalid", false},
    {"slice candidate range mismatch", false},
    {"slice must be an object", false},
    {"slice content address mismatch", false},
    {"slice workload is missing", false},
    {"slice parent workload mismatch", false},
    {"TilvarScript contract fingerprint mismatch", false},
    {"workload must be an object", false},
    {"parent workload content address mismatch", false},
    {"embedded fixture is invalid: ", true},
    {"embedded dataset identity drifted", false},
    {"TilvarScript contract failed to parse: ", true},
    {"candidate range materialization failed: ", true},
    {"candidate range size drifted", false},
    {"execution fee is missing", false},
    {"candidate ", true},  // "candidate {} failed: {}"
    {"slice selected no candidate", false},
    {"slice CPU replay failed: ", true},
    {"best metrics serialization failed: ", true},
    {"replay metrics serialization failed: ", true},
    {"slice best candidate and CPU replay do not reconcile", false},
    {"receipt body must be an object", false},
    {"receipt extension must be an object", false},
    {"receipt body serialization failed: ", true},
    {"response serialization failed: ", true},
};

// Fixed messages must match whole. A prefix entry needs at least one more byte, so "slice JSON is
// invalid: " with nothing after it is refused.
bool in_catalogue(std::string_view message) {
  for (const CatalogueEntry& entry : kCatalogue) {
    if (!entry.takes_value) {
      if (message == entry.text) return true;
    } else if (message.substr(0, entry.text.size()) == entry.text &&
               message.size() > entry.text.size()) {
      if (entry.text != "candidate ") return true;
      // The bare "candidate " prefix would also let through any unknown message starting with that
      // word, so a number and " failed: " are required. For "candidate 17 failed: x" the rest is
      // "17 failed: x", digits is 2, and the nine characters from there are " failed: ". The npos
      // test must come before substr, which throws for a position past the end.
      const std::string_view rest = message.substr(entry.text.size());
      const std::size_t digits = rest.find_first_not_of("0123456789");
      if (digits > 0 && digits != std::string_view::npos && rest.substr(digits, 9) == " failed: ") {
        return true;
      }
    }
  }
  return false;
}

// Counts the bytes that are not of the form 10xxxxxx, which is one per character in valid UTF-8:
// the two bytes of "é" count once. On invalid text the result is only a count of non-continuation
// bytes.
std::size_t scalar_values(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// Ends the run when the key is absent, so callers can use the result without a null test. They
// keep the document in a local variable while they use the returned reference.
const qjson::Value& member(const qjson::Value& object, std::string_view key) {
  const qjson::Value* found = object.find(key);
  FUZZ_CHECK(found != nullptr);
  return *found;
}

// Reads a document the worker prints and requires it to be one canonical line.
qjson::Value printed_document(const std::string& text) {
  for (const char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  auto document = qjson::read(text);
  FUZZ_CHECK(document.has_value());
  FUZZ_CHECK(qjson::canonical_json::write(*document) == text);
  FUZZ_CHECK(document->is_object());
  FUZZ_CHECK(member(*document, "schema") == qjson::Value(tilvar::kResponseSchema));
  FUZZ_CHECK(member(*document, "effects") == tilvar::zero_effects());
  return std::move(*document);
}

void check_failure(const std::string& message) {
  FUZZ_CHECK(in_catalogue(message));
  const qjson::Value document = printed_document(tilvar::failure_document_text(message));
  FUZZ_CHECK(document.as_object().size() == 4);
  FUZZ_CHECK(member(document, "ok") == qjson::Value(false));
  const qjson::Value& error = member(document, "error");
  FUZZ_CHECK(error.is_object() && error.as_object().size() == 2);
  FUZZ_CHECK(member(error, "code") == qjson::Value(tilvar::kFailureCode));
  const qjson::Value& shown = member(error, "message");
  FUZZ_CHECK(shown.is_string());
  const std::string_view text = shown.as_string();
  FUZZ_CHECK(scalar_values(text) <= tilvar::kMaxMessageCharacters);
  if (qjson::is_valid_utf8(message)) {
    FUZZ_CHECK(message.substr(0, text.size()) == text);
    if (scalar_values(message) <= tilvar::kMaxMessageCharacters) {
      FUZZ_CHECK(text == message);
    } else {
      FUZZ_CHECK(scalar_values(text) == tilvar::kMaxMessageCharacters);
    }
  }
}

// The fixtures are read once, on the first call, and the same array serves every later input of
// the process.
const std::array<qjson::Value, kPinnedSlices>& pinned_slices() {
  static const std::array<qjson::Value, kPinnedSlices> slices = [] {
    std::array<qjson::Value, kPinnedSlices> out;
    for (std::size_t k = 0; k < kPinnedSlices; ++k) {
      const std::string path =
          std::string(TILVAR_SOURCE_DIR) + "/fixtures/slice-" + std::to_string(k) + ".json";
      std::ifstream file(path, std::ios::binary);
      const std::string text{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
      auto slice = qjson::read(text);
      // A file that cannot be opened gives empty text, which is not a JSON value, so this one test
      // covers missing and malformed fixtures. Calling invariant_broken directly puts the path in
      // the message instead of a condition.
      if (!slice) tilvar_fuzz::invariant_broken(path.c_str(), __FILE__, __LINE__);
      out[k] = std::move(*slice);
    }
    return out;
  }();
  return slices;
}

void check_response(std::string_view input, const std::string& response) {
  // Kept across calls, so receipts are compared between different inputs of one process, with one
  // slot per pinned slice.
  static std::array<std::optional<std::string>, kPinnedSlices> first_receipts;

  const qjson::Value document = printed_document(response);
  FUZZ_CHECK(member(document, "ok") == qjson::Value(true));
  const qjson::Value& receipt = member(document, "receipt");
  const qjson::Value& body_text = member(document, "receiptCanonicalBodyJson");
  FUZZ_CHECK(receipt.is_object() && body_text.is_string());

  // A copy, because the two fields derived from the body are erased from it, while the references
  // below and the receipt text at the end need the receipt whole.
  qjson::Value body = receipt;
  const qjson::Value& fingerprint = member(receipt, "receiptFingerprintSha256");
  const qjson::Value& execution_id = member(receipt, "executionId");
  FUZZ_CHECK(fingerprint.is_string() && execution_id.is_string());
  body.as_object().erase("receiptFingerprintSha256");
  body.as_object().erase("executionId");
  // The two checks form a chain: the printed body text must be the receipt without its derived
  // fields, and the fingerprint must be the hash of that text. Together they tie the fingerprint
  // to the receipt's contents.
  FUZZ_CHECK(qjson::canonical_json::write(body) == body_text.as_string());
  FUZZ_CHECK(qjson::sha256_bytes(body_text.as_string()) == fingerprint.as_string());
  // The id is the first 20 hex digits of the fingerprint with a to f in upper case, so a
  // fingerprint starting 3fa9 gives an id starting TGSX-3FA9.
  std::string expected_id = "TGSX-" + std::string(fingerprint.as_string().substr(0, 20));
  for (char& c : expected_id) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  FUZZ_CHECK(execution_id.as_string() == expected_id);

  const auto slice = qjson::read(input);
  FUZZ_CHECK(slice.has_value());
  const qjson::Value& index = member(receipt, "sliceIndex");
  // The kind is tested before the number is read, and the range before k indexes the two arrays
  // below.
  FUZZ_CHECK(index.kind() == qjson::Kind::Unsigned && index.as_unsigned() < kPinnedSlices);
  const std::size_t k = static_cast<std::size_t>(index.as_unsigned());
  // Compares values, not bytes, so an input with other spacing or member order may still be
  // answered, but one with a changed value may not.
  FUZZ_CHECK(*slice == pinned_slices()[k]);

  const std::string receipt_text = qjson::canonical_json::write(receipt);
  // The first receipt for a slice only fills its slot and matches itself; the comparison has force
  // from the second accepted input for that slice onwards.
  if (!first_receipts[k]) first_receipts[k] = receipt_text;
  FUZZ_CHECK(*first_receipts[k] == receipt_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The process reads one byte beyond the bound and leaves the rest unread.
  const std::string_view input =
      tilvar_fuzz::as_text(data, size).substr(0, tilvar::kInputBound + 1);
  const auto response = tilvar::evaluate_slice_input(input);
  if (response) {
    check_response(input, *response);
  } else {
    check_failure(response.error());
  }
  return 0;
}
