// The documents `tilvar verify`, `tilvar round merge` and `tilvar sweep merge`
// read, two at a time: the input is two texts split at its first NUL byte (a
// byte no JSON text may hold), read as the tool reads a document, verified as
// verify does (as a response, as a round verdict and as a sweep answer),
// merged as a round of the two against the pinned slice documents (each
// evaluated once, on the first run), and merged as pieces of one sweep, whose
// merged answer verifies in its turn. Whatever
// the bytes, the answer is one document: a value whose canonical text is one
// line, or a failure message whose error document reads back. A text in which an object gives a key
// twice is never verified: the tool's reader refuses it, naming the byte where the repeated key
// starts; a text it takes reads the same with the worker's rule.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qjson/canonical_json.h"
#include "qjson/reader.h"
#include "support.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_core/documents/receipt_verify.h"
#include "tilvar_core/documents/round_merge.h"
#include "tilvar_core/documents/slice_answer.h"
#include "tilvar_core/documents/sweep_answer_view.h"
#include "tilvar_core/documents/verdict.h"
#include "tilvar_core/evaluation/sweep_merge.h"

namespace {

// How the tool's reader words a refused repeat; a syntax error may quote the
// input, which can hold these words too, so only a message that starts so counts.
constexpr std::string_view kDuplicate = "input is not one JSON document: duplicate key at ";

// The error document of a failure message reads back as one line.
void check_failure_document(const std::string& message) {
  FUZZ_CHECK(!message.empty());
  const std::string line = tilvar::error_document_text(message);
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  const auto document = qjson::read(line);
  FUZZ_CHECK(document.has_value() && document->is_object());
  FUZZ_CHECK(*document->find("ok") == qjson::Value(false));
}

void check_answer(const qjson::Value& answer) {
  const std::string line = tilvar::document_line(answer);
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  FUZZ_CHECK(qjson::read(line).has_value());
}

// The tool's reading of one text; a refused duplicate names a byte inside it.
std::optional<qjson::Value> read_as_the_tool(std::string_view text) {
  auto document = tilvar::parse_document(text, "input");
  if (!document) {
    check_failure_document(document.error());
    if (document.error().starts_with(kDuplicate)) {
      const std::size_t byte_at = document.error().rfind(", byte ");
      FUZZ_CHECK(byte_at != std::string::npos);
      const std::size_t offset = std::stoull(document.error().substr(byte_at + 7));
      FUZZ_CHECK(offset < text.size() && text[offset] == '"');
    }
    return std::nullopt;
  }
  // Without a repeat both readers see the same document.
  const auto lenient = qjson::read(text);
  FUZZ_CHECK(lenient.has_value() && *lenient == *document);
  return std::move(*document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tilvar_fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view texts[] = {input.substr(0, split), split == std::string_view::npos
                                                                ? std::string_view()
                                                                : input.substr(split + 1)};

  std::vector<tilvar::NamedResponse> round;
  std::vector<tilvar::SweepPiece> pieces;
  for (std::size_t i = 0; i < 2; ++i) {
    std::optional<qjson::Value> document = read_as_the_tool(texts[i]);
    if (!document) continue;
    auto verified = tilvar::verify_response(*document, std::nullopt);
    if (verified) {
      FUZZ_CHECK(!verified->checks.empty());
    } else {
      check_failure_document(verified.error().text());
    }
    // Read as a verdict: a view only after every check but the replay, and one
    // that holds together: its best has its holdout score and a rank among
    // them, its probability is a share, its decision the rule's.
    auto verdict = tilvar::verify_verdict(*document, nullptr);
    if (verdict) {
      const tilvar::VerdictView& view = verdict->view;
      FUZZ_CHECK(verdict->checks.size() == 8);
      FUZZ_CHECK(view.best_global_index < view.holdout_scores.size());
      FUZZ_CHECK(view.holdout_rank >= 1 && view.holdout_rank <= view.holdout_scores.size());
      FUZZ_CHECK(view.probability >= 0.0 && view.probability <= 1.0);
      FUZZ_CHECK(view.promotion_eligible == view.failed_rules.empty());
    } else {
      check_failure_document(verdict.error().text());
    }
    // Read as a sweep answer: what the view holds is what its checks said.
    auto swept = tilvar::verify_sweep_answer(*document);
    if (swept) {
      const tilvar::SweepAnswer& answer = swept->answer;
      FUZZ_CHECK(swept->checks.size() == 5);
      FUZZ_CHECK(!answer.ranges.empty() && answer.candidates_evaluated > 0);
      FUZZ_CHECK(answer.best_global_index.has_value());
      FUZZ_CHECK(!answer.candidates.empty() &&
                 answer.candidates.size() <= answer.candidates_evaluated);
      pieces.push_back(
          tilvar::SweepPiece{"piece-" + std::to_string(i) + ".json", std::move(swept->answer)});
    } else {
      check_failure_document(swept.error().text());
    }
    round.push_back(tilvar::NamedResponse{"slice-" + std::to_string(i) + ".json",
                                          std::move(*document), std::nullopt});
  }
  // Pieces that merge give an answer that verifies as one.
  if (!pieces.empty()) {
    auto merged = tilvar::merge_sweep_answers(std::move(pieces), {.allow_gaps = true});
    if (merged) {
      check_answer(*merged);
      auto again = tilvar::verify_sweep_answer(*merged);
      FUZZ_CHECK(again.has_value());
    } else {
      check_failure_document(merged.error());
    }
  }
  if (round.empty()) return 0;
  static std::vector<tilvar::RoundSlice> slices = [] {
    std::vector<std::string> paths;
    for (int index = 0; index < 3; ++index) {
      paths.push_back(std::string(TILVAR_SOURCE_DIR) + "/fixtures/slice-" + std::to_string(index) +
                      ".json");
    }
    std::vector<tilvar::RoundSlice> read;
    for (const std::string& path : paths) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      auto slice = tilvar::check_round_slice(path, text.str());
      FUZZ_CHECK(slice.has_value());
      read.push_back(std::move(*slice));
    }
    return read;
  }();
  const auto merged = tilvar::merge_round(round, slices);
  if (merged) {
    check_answer(*merged);
  } else {
    check_failure_document(merged.error());
  }
  return 0;
}
