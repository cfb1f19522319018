// The pictures `tilvar report` draws of an author's own documents: one text,
// read as the tool reads a document, drawn as a sweep answer's picture and as a
// walk-forward picture, each as SVG and as a page. Whatever the document, each
// either draws or says why not, naming the input; what it draws is one SVG or
// one page that ends where it should, whose every "<" opens markup (no text
// of the document escapes into it) and that holds no character XML forbids.
// Its seeds are answers and a walk-forward document the tool wrote of the
// pinned contract and bars.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support.h"
#include "tilvar_core/documents/document_text.h"
#include "tilvar_report/sweep_picture.h"
#include "tilvar_report/walk_forward_report.h"

namespace {

bool opens_markup(char c) {
  return c == '/' || c == '!' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void check_drawn(const tilvar::RenderedReport& drawn, bool html) {
  const std::string& text = drawn.text;
  FUZZ_CHECK(text.starts_with(html ? "<!DOCTYPE html>\n" : "<svg "));
  FUZZ_CHECK(text.ends_with(html ? "</html>\n" : "</svg>\n"));
  // Past the page's script, whose comparisons hold '<' of their own.
  const std::size_t script = text.find("<script>");
  const std::string_view markup = std::string_view(text).substr(0, script);
  for (std::size_t i = 0; i < markup.size(); ++i) {
    const auto byte = static_cast<unsigned char>(markup[i]);
    FUZZ_CHECK(byte >= 0x20 || byte == '\n' || byte == '\t' || byte == '\r');
    if (markup[i] == '<') FUZZ_CHECK(i + 1 < markup.size() && opens_markup(markup[i + 1]));
  }
  FUZZ_CHECK(!drawn.answer.empty());
}

void check_refusal(const std::string& message) { FUZZ_CHECK(message.starts_with("input: ")); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document = tilvar::parse_document(tilvar_fuzz::as_text(data, size), "input");
  if (!document) return 0;
  for (const bool html : {false, true}) {
    auto sweep = tilvar::draw_sweep_picture(*document, "input", std::nullopt, std::nullopt, html);
    if (sweep) {
      check_drawn(*sweep, html);
    } else {
      check_refusal(sweep.error());
    }
    auto walk = tilvar::draw_walk_forward_report(*document, "input", html);
    if (walk) {
      check_drawn(*walk, html);
    } else {
      check_refusal(walk.error());
    }
  }
  return 0;
}
